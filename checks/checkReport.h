// The report of a check: its lines on standard output. A report that did not arrive has
// told no one that the check passed, so a check whose report was lost must not exit 0.
// Header-only and plain C library calls: the i386 builds link nothing of the project.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace CheckReport {

// Why the first write of the report failed; 0 while none did. A line-buffered stream
// writes inside the printf, so the reason must be taken there.
inline int firstFailure = 0;

// Called first thing in main. A standard descriptor that the caller closed gets
// /dev/null opened for reading only: whatever the check opens later (the display
// connection) cannot take its number, so no report line ends up in it, and a write of
// the report still fails there as it would on the closed descriptor.
inline void holdClosedStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is this one: the ones below it are open by now.
        const int opened = ::open("/dev/null", O_RDONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

// One piece of the report, as printf writes it.
[[gnu::format(printf, 1, 2)]] inline void print(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    errno = 0;
    const int written = std::vprintf(format, arguments);
    const int error = errno;
    va_end(arguments);
    if ((written < 0 || std::ferror(stdout)) && firstFailure == 0)
        firstFailure = error != 0 ? error : EIO;
}

// Flushes the report. False when any of it was lost, after the reason went to standard
// error in the form the other programs use.
inline bool delivered()
{
    errno = 0;
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0)
        return true;
    int reason = firstFailure != 0 ? firstFailure : errno;
    if (reason == 0)
        reason = EIO;
    std::fprintf(stderr, "Error: Cannot write to standard output: %s\n", std::strerror(reason));
    return false;
}

} // namespace CheckReport
