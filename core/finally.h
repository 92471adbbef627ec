#pragma once

#include <utility>

namespace Corvane {

// Runs a clean-up step when the scope ends, on every way out, unless dismissed. The
// step must not throw: it may run while an exception propagates.
template <typename Step>
class Finally {
public:
    explicit Finally(Step cleanUp)
        : step(std::move(cleanUp))
    {
    }
    ~Finally()
    {
        if (active) {
            step();
        }
    }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

    void dismiss() noexcept { active = false; }

private:
    Step step;
    bool active = true;
};

} // namespace Corvane
