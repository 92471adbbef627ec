#include "core/standardStreams.h"

#include "core/fileDescriptor.h"
#include "core/systemError.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace Corvane {

bool openClosedStandardDescriptors() noexcept
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number is this one: the ones below it are open by now. Not
        // close-on-exec, as a standard descriptor is inherited.
        FileDescriptor opened(::open("/dev/null", O_RDWR));
        if (!opened) {
            return false;
        }
        if (opened.get() == fd) {
            opened.release(); // it is the standard descriptor now
        } else if (::dup2(opened.get(), fd) != fd) {
            return false;
        }
    }
    return true;
}

void flushStandardOutput()
{
    errno = 0;
    std::cout.flush();
    // The stream may keep its own buffer over stdio's.
    const bool flushed = std::cout.good() && std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    if (!flushed) {
        const int error = errno;
        std::cout.clear();
        std::clearerr(stdout);
        constexpr const char* message = "Cannot write to standard output";
        // A write that failed before this flush has left no reason behind.
        throw error != 0 ? SystemError::withReason(error, message) : SystemError(EIO, message);
    }
}

} // namespace Corvane
