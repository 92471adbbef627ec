#include "cvpm/OperationLog.h"

#include "core/installRoot.h"
#include "core/systemError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace Corvane::Linux {

namespace {

const char* const ownershipMessage =
    "Operation log directory must be owned by the invoking user and not writable by others: ";

} // namespace

OperationLog::OperationLog(const fs::path& directory, const std::optional<fs::path>& root)
{
    const fs::path dir = fs::absolute(directory);
    FileDescriptor dirFd;
    if (root) {
        const fs::path base = fs::absolute(*root);
        const fs::path relative = dir.lexically_relative(base);
        InstallRoot installRoot(base.string());
        installRoot.open(true);
        const FileDescriptor parent = installRoot.makeDirectories(relative.parent_path());
        if (::mkdirat(parent.get(), relative.filename().c_str(), 0700) != 0 && errno != EEXIST) {
            throw SystemError(errno, "Cannot create operation log directory: " + dir.string());
        }
        dirFd = installRoot.openBelow(relative, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    } else {
        if (dir.has_parent_path()) {
            fs::create_directories(dir.parent_path());
        }
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            throw SystemError(errno, "Cannot create operation log directory: " + dir.string());
        }
        dirFd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!dirFd.valid()) {
        throw SystemError(errno, ownershipMessage + dir.string());
    }
    struct stat status {};
    if (::fstat(dirFd.get(), &status) != 0) {
        throw SystemError(errno, ownershipMessage + dir.string());
    }
    if (status.st_uid != ::geteuid() || (status.st_mode & 022) != 0) {
        throw SystemError(EPERM, ownershipMessage + dir.string());
    }

    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::string fileName = std::to_string(nanoseconds) + "-" + std::to_string(::getpid()) + ".log";
    logPath = dir / fileName;

    fd.reset(::openat(dirFd.get(), fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        throw SystemError::withReason(errno, "Cannot open operation log: " + logPath.string());
    }

    terminal = std::cerr.rdbuf(this);
}

OperationLog::~OperationLog()
{
    std::cerr.rdbuf(terminal);
}

void OperationLog::check() const
{
    if (failed) {
        throw std::runtime_error(
            "Could not retain the complete operation log; inspect installed state before retrying.");
    }
    if (::fsync(fd.get()) != 0) {
        throw SystemError(errno,
                          "Could not retain the complete operation log; inspect installed state before retrying.");
    }
}

int OperationLog::sync()
{
    return terminal->pubsync();
}

std::streamsize OperationLog::xsputn(const char* data, std::streamsize count)
{
    const std::streamsize shown = terminal->sputn(data, count);
    std::streamsize written = 0;
    while (!failed && written < count) {
        const ssize_t n = ::write(fd.get(), data + written, static_cast<size_t>(count - written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failed = true;
            break;
        }
        written += n;
    }
    return failed ? shown : count;
}

OperationLog::int_type OperationLog::overflow(int_type character)
{
    if (traits_type::eq_int_type(character, traits_type::eof())) {
        return 0;
    }
    const char c = traits_type::to_char_type(character);
    return xsputn(&c, 1) == 1 ? character : traits_type::eof();
}

} // namespace Corvane::Linux
