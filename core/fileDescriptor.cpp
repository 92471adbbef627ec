/*
 * Implements closing and replacing an owned descriptor, complete writes and pipe creation,
 * reporting failures through errno except in Pipe::create, which throws.
 */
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
    // Cleared even when close failed, so the destructor does not close the same number again.
    fd = -1;
    return result;
}

std::size_t writeAll(int descriptor, const char* data, std::size_t size) noexcept
{
    std::size_t written = 0;
    while (written < size) {
        // Resumes after the bytes already taken: if 4 of 10 were written, the next call offers the
        // remaining 6.
        const ssize_t n = ::write(descriptor, data + written, size - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = 0;
            }
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    return written;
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
