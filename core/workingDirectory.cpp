/*
 * Saves the process's working directory in the constructor and puts it back through restore() or,
 * when that was not called, in the destructor.
 */
#include "core/workingDirectory.h"

#include <system_error>

namespace fs = std::filesystem;

namespace Corvane {

WorkingDirectoryGuard::WorkingDirectoryGuard()
    : previous(fs::current_path())
{
}

WorkingDirectoryGuard::WorkingDirectoryGuard(const fs::path& enter)
    : previous(fs::current_path())
{
    fs::current_path(enter);
}

WorkingDirectoryGuard::~WorkingDirectoryGuard()
{
    if (!restored) {
        std::error_code ignored;
        fs::current_path(previous, ignored);
    }
}

void WorkingDirectoryGuard::restore()
{
    // Set before the change, so that after a restore() that throws the destructor does not try
    // again.
    restored = true;
    fs::current_path(previous);
}

} // namespace Corvane
