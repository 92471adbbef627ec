#pragma once

#include <string>
#include <system_error>

namespace Corvane {

// A failed system call: code() keeps the errno value, what() is the complete text the
// user sees. Where the text is fixed, it stands alone; withReason appends the system's
// own description ("Cannot open operation log: /x/1-2.log: Permission denied").
// Derives from std::system_error, so it is also a std::runtime_error.
class SystemError : public std::system_error {
public:
    SystemError(int error, std::string message);

    // The message, ": " and the description of `error`.
    static SystemError withReason(int error, const std::string& message);

    const char* what() const noexcept override { return text.c_str(); }

private:
    std::string text;
};

} // namespace Corvane
