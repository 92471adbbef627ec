// Loaded into a program under test (LD_PRELOAD) in place of the C library's fsync: each
// call is appended to the file that FSYNC_RECORD names, one line "directory PATH" or
// "file PATH", before the real fsync runs. With FSYNC_FAIL_DIRECTORIES set, a directory's
// fsync fails with EIO instead, as on a failing disk. Built without sanitizers, so that
// the commands the program starts can load it as well.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int fsync(int fd)
{
    using Fsync = int (*)(int);
    static const Fsync next = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    const char* record = std::getenv("FSYNC_RECORD");
    bool isDirectory = false;
    if (record != nullptr) {
        const int savedErrno = errno;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char target[PATH_MAX];
        const ssize_t length = ::readlink(link, target, sizeof target);
        struct stat status {};
        if (length > 0 && ::fstat(fd, &status) == 0) {
            isDirectory = S_ISDIR(status.st_mode);
            const std::string line = std::string(isDirectory ? "directory " : "file ") +
                                     std::string(target, static_cast<size_t>(length)) + "\n";
            const int out = ::open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (out >= 0) {
                if (::write(out, line.data(), line.size()) < 0) {
                    std::perror("fsync recorder");
                }
                ::close(out);
            }
        }
        errno = savedErrno;
    }
    if (isDirectory && std::getenv("FSYNC_FAIL_DIRECTORIES") != nullptr) {
        errno = EIO;
        return -1;
    }
    return next(fd);
}
