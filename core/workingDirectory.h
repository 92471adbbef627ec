#pragma once

#include <filesystem>

namespace Corvane {

// Owns the process's working directory for a scope: remembers it at construction
// (optionally entering another directory), and changes back when destroyed, ignoring a
// failure then so that the error already propagating is the one the caller sees.
// restore() changes back at once and reports a failure.
class WorkingDirectoryGuard {
public:
    WorkingDirectoryGuard();
    explicit WorkingDirectoryGuard(const std::filesystem::path& enter);
    ~WorkingDirectoryGuard();

    WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
    WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;

    void restore();

private:
    std::filesystem::path previous;
    bool restored = false;
};

} // namespace Corvane
