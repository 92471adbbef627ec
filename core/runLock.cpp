/*
 * Takes an flock during construction and tells a lock held elsewhere from other failures.
 */
#include "core/runLock.h"

#include "core/systemError.h"

#include <sys/file.h>

#include <cerrno>

namespace Corvane::Linux {

RunLock::RunLock(FileDescriptor lockFile, const std::string& path, const std::string& what)
    : file(std::move(lockFile))
{
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        // LOCK_NB turns a held lock into this error instead of a wait.
        if (errno == EWOULDBLOCK) {
            throw SystemError(errno, "Another run holds the " + what + " lock: " + path);
        }
        throw SystemError::withReason(errno, "Cannot lock the " + what + ": " + path);
    }
}

} // namespace Corvane::Linux
