/*
 * Opens a private log file for one run and then puts itself in place of the buffer of std::cerr,
 * so that each block written there goes first to the terminal and then to the file. The
 * constructor settles the directory, its ownership and the file before it touches the stream. A
 * lost write does not interrupt the output: it is remembered in `failed` and surfaces only through
 * check(), which a caller therefore needs to call after the last output that matters.
 */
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
const char* const lostMessage =
    "Could not retain the complete operation log; inspect installed state before retrying.";

// The refusal of a log directory that could not be opened: a link in its place is
// named as such, since its target may well be owned and private.
SystemError unusableDirectory(int error, const fs::path& dir, bool isLink)
{
    return SystemError(error, ownershipMessage + dir.string() + (isLink ? " is a symbolic link" : ""));
}

bool isSymbolicLink(int parent, const char* name)
{
    struct stat status {};
    // AT_SYMLINK_NOFOLLOW examines the entry itself, not its target. An entry that cannot be
    // examined counts as no link, which merely leaves the addition out of the message.
    return ::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// Syncs the directory `dir`, or the one `name` leads to from it, keeping errno on failure.
bool flushDirectory(int dir, const char* name = nullptr)
{
    if (name == nullptr) {
        return ::fsync(dir) == 0;
    }
    // Opening relative to the descriptor makes ".." the parent of the directory actually held
    // open, whatever its path leads to by now.
    const FileDescriptor other(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return other.valid() && ::fsync(other.get()) == 0;
}

} // namespace

OperationLog::OperationLog(const fs::path& directory, const std::optional<fs::path>& root)
{
    const fs::path dir = fs::absolute(directory);
    FileDescriptor dirFd;
    bool created = false;
    if (root) {
        const fs::path base = fs::absolute(*root);
        const fs::path relative = dir.lexically_relative(base);
        InstallRoot installRoot(base.string());
        installRoot.open(true);
        const FileDescriptor parent = installRoot.makeDirectories(relative.parent_path());
        // Creating first and accepting EEXIST leaves no gap between a test and the creation, and
        // tells whether the parent gained an entry that must be synced later. A directory that
        // already exists keeps its mode.
        created = ::mkdirat(parent.get(), relative.filename().c_str(), 0700) == 0;
        if (!created && errno != EEXIST) {
            throw SystemError(errno, "Cannot create operation log directory: " + dir.string());
        }
        dirFd = installRoot.openBelow(relative, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!dirFd.valid()) {
            // isSymbolicLink makes a system call of its own that may overwrite errno.
            const int error = errno;
            throw unusableDirectory(error, dir, isSymbolicLink(parent.get(), relative.filename().c_str()));
        }
    } else {
        if (dir.has_parent_path()) {
            fs::create_directories(dir.parent_path());
        }
        created = ::mkdir(dir.c_str(), 0700) == 0;
        if (!created && errno != EEXIST) {
            throw SystemError(errno, "Cannot create operation log directory: " + dir.string());
        }
        dirFd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dirFd.valid()) {
            const int error = errno;
            throw unusableDirectory(error, dir, isSymbolicLink(AT_FDCWD, dir.c_str()));
        }
    }
    struct stat status {};
    if (::fstat(dirFd.get(), &status) != 0) {
        throw SystemError(errno, ownershipMessage + dir.string());
    }
    // Checked on the open descriptor, so the verdict holds for the very directory the file is
    // created in below. Mode 0755 passes, since 0755 & 022 is 0; 0775 leaves 020 and is refused.
    if (status.st_uid != ::geteuid() || (status.st_mode & 022) != 0) {
        throw SystemError(EPERM, ownershipMessage + dir.string());
    }

    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::string fileName = std::to_string(nanoseconds) + "-" + std::to_string(::getpid()) + ".log";
    logPath = dir / fileName;

    // O_EXCL turns a name that is already taken into an error, so an existing log is never
    // appended to or overwritten.
    fd.reset(::openat(dirFd.get(), fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        throw SystemError::withReason(errno, "Cannot open operation log: " + logPath.string());
    }
    // check() syncs the file's data; without its directory entry, and the entry of a
    // directory made just now, a power cut could still take the whole log away.
    if (!flushDirectory(dirFd.get()) || (created && !flushDirectory(dirFd.get(), ".."))) {
        // Saved because closing and unlinking may change errno before the exception is built.
        const int error = errno;
        fd.reset();
        ::unlinkat(dirFd.get(), fileName.c_str(), 0);
        throw SystemError::withReason(error, "Cannot open operation log: " + logPath.string());
    }

    // Must stay the last step: when a constructor throws, its destructor does not run, and
    // std::cerr would be left pointing at a dead buffer.
    terminal = std::cerr.rdbuf(this);
}

OperationLog::~OperationLog()
{
    std::cerr.rdbuf(terminal);
}

void OperationLog::check() const
{
    // The path and the system's reason tell the user where to look and what to mend.
    if (failed) {
        if (writeError == 0) {
            throw std::runtime_error(std::string(lostMessage) + " " + logPath.string() + ": nothing was written");
        }
        throw SystemError::withReason(writeError, std::string(lostMessage) + " " + logPath.string());
    }
    // Reached only when no write was lost; fsync can still report an error the system met after
    // accepting the data.
    if (::fsync(fd.get()) != 0) {
        throw SystemError::withReason(errno, std::string(lostMessage) + " " + logPath.string());
    }
}

int OperationLog::sync()
{
    // Flushes the terminal only, since the file's bytes are written directly and wait in no buffer
    // here.
    return terminal->pubsync();
}

std::streamsize OperationLog::xsputn(const char* data, std::streamsize count)
{
    const std::streamsize shown = terminal->sputn(data, count);
    const auto size = static_cast<std::size_t>(count);
    // After the first lost write the file gets nothing more, so it has no later text following a
    // gap.
    if (!failed && writeAll(fd.get(), data, size) != size) {
        failed = true;
        writeError = errno;
    }
    // If the terminal takes 4 of 10 bytes and the file all 10, the result is 10; once the file has
    // failed it is 4, and the stream sees the terminal's shortfall.
    return failed ? shown : count;
}

OperationLog::int_type OperationLog::overflow(int_type character)
{
    // An eof argument carries no character to write; 0 differs from eof and so reports success.
    if (traits_type::eq_int_type(character, traits_type::eof())) {
        return 0;
    }
    const char c = traits_type::to_char_type(character);
    return xsputn(&c, 1) == 1 ? character : traits_type::eof();
}

} // namespace Corvane::Linux
