#include "core/fileDescriptor.h"

#include "core/systemError.h"

#include <cerrno>
#include <unistd.h>

namespace Corvane {

void FileDescriptor::reset(int replacement) noexcept
{
    if (fd >= 0) {
        // Linux releases the descriptor even when close reports EINTR; never retry.
        ::close(fd);
    }
    fd = replacement;
}

int FileDescriptor::close() noexcept
{
    const int result = fd >= 0 ? ::close(fd) : 0;
    fd = -1;
    return result;
}

Pipe Pipe::create(int flags)
{
    int fds[2];
    if (::pipe2(fds, flags) != 0) {
        throw SystemError(errno, "pipe() failed!");
    }
    return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

} // namespace Corvane
