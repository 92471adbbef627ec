#pragma once

#include <fcntl.h>

#include <cstddef>

namespace Corvane {

// Owns one open file descriptor and closes it when destroyed; moved, never copied.
// Every descriptor the tools open is held by one of these.
class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int descriptor) noexcept
        : fd(descriptor)
    {
    }
    FileDescriptor(FileDescriptor&& other) noexcept
        : fd(other.release())
    {
    }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const noexcept { return fd; }
    bool valid() const noexcept { return fd >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it.
    int release() noexcept
    {
        const int released = fd;
        fd = -1;
        return released;
    }

    // Closes the held descriptor (its result ignored) and holds `replacement` instead.
    void reset(int replacement = -1) noexcept;

    // Closes now and gives close's result (0, or -1 with errno set), for the callers to
    // whom a failing close means lost data (a full disk seen only at close).
    int close() noexcept;

private:
    int fd = -1;
};

// Writes all `size` bytes to `descriptor`, going on after a short write or EINTR.
// Gives the number of bytes written: less than `size` when a write failed (errno says
// why) or took nothing (errno 0).
std::size_t writeAll(int descriptor, const char* data, std::size_t size) noexcept;

// Both ends of one pipe, each owned on its own so that either can be handed on or
// closed early.
struct Pipe {
    FileDescriptor readEnd;
    FileDescriptor writeEnd;

    // A new pipe, its ends close-on-exec unless `flags` says otherwise; fails with a
    // SystemError whose message is "pipe() failed!".
    static Pipe create(int flags = O_CLOEXEC);
};

} // namespace Corvane
