#include "core/installRoot.h"

#include <linux/openat2.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

namespace fs = std::filesystem;

namespace Corvane::Linux {

namespace {

// The kernel gives up on a lookup below a root that passes a ".." when any rename or
// mount happened on the system meanwhile, since that might have let it escape. On a busy
// machine (another install renaming thousands of files) that is common, so the lookup is
// tried again, giving the other processes the processor in between.
constexpr int resolveAttempts = 256;

// Links with missing targets that one makeDirectories follows, as the kernel limits a
// lookup's links.
constexpr int maxLinksFollowed = 40;

// The prefix without trailing slashes, so that its levels are its real elements.
fs::path withoutTrailingSlashes(std::string text)
{
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

} // namespace

bool unreachableInRoot(int error) noexcept
{
    return error == EXDEV || error == ELOOP || error == EAGAIN;
}

std::string unreachableReason(int error)
{
    switch (error) {
    case EXDEV:
        return "it leads out of the root";
    case ELOOP:
        return "a magic link or a loop of symbolic links is in the way";
    case EAGAIN:
        return "it kept changing while it was looked up";
    default:
        return std::generic_category().message(error);
    }
}

InstallRoot::InstallRoot(std::optional<std::string> prefix)
    : rootPath(prefix ? fs::path(*prefix) : fs::path("/"))
    , confine(prefix.has_value())
{
}

fs::path InstallRoot::fullPath(const fs::path& relative) const
{
    return rootPath / relative;
}

bool InstallRoot::open(bool create, std::vector<fs::path>* created)
{
    if (root.valid()) {
        return true;
    }
    // The prefix itself is the caller's choice and is resolved like any path given on
    // a command line; only what lies below it is confined.
    const fs::path path = confine ? withoutTrailingSlashes(rootPath.string()) : fs::path("/");
    root.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.valid()) {
        return true;
    }
    if (errno != ENOENT) {
        throwFileError("cannot open the installation root", rootPath, errno);
    }
    if (!create) {
        return false;
    }
    // Only the levels created here may be removed again by a rollback.
    std::vector<fs::path> missing;
    struct stat st {};
    for (fs::path level = path; !level.empty() && ::lstat(level.c_str(), &st) != 0;) {
        missing.push_back(level);
        fs::path parent = level.parent_path();
        if (parent == level) {
            break;
        }
        level = std::move(parent);
    }
    fs::create_directories(path);
    if (created != nullptr) {
        created->insert(created->end(), missing.rbegin(), missing.rend());
    }
    root.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        throwFileError("cannot open the installation root", rootPath, errno);
    }
    return true;
}

FileDescriptor InstallRoot::openBelow(const fs::path& relative, int flags) const
{
    const char* name = relative.empty() ? "." : relative.c_str();
    if (!confine) {
        return FileDescriptor(::openat(root.get(), name, flags | O_CLOEXEC));
    }
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, root.get(), name, &how, sizeof how);
        if (fd >= 0) {
            return FileDescriptor(static_cast<int>(fd));
        }
        if (errno != EAGAIN || attempt + 1 == resolveAttempts) {
            return FileDescriptor();
        }
        ::sched_yield();
    }
}

FileDescriptor InstallRoot::makeDirectories(const fs::path& relative, std::vector<fs::path>* created) const
{
    return makeDirectories(relative, created, 0);
}

FileDescriptor InstallRoot::makeDirectories(const fs::path& relative, std::vector<fs::path>* created,
                                            int linksFollowed) const
{
    constexpr int directoryFlags = O_PATH | O_DIRECTORY;
    FileDescriptor directory = openBelow(relative, directoryFlags);
    if (directory.valid()) {
        return directory;
    }
    if (errno != ENOENT) {
        throwFileError("cannot open directory", fullPath(relative), errno);
    }
    // From the top down: each missing level is made inside the level above it as that
    // one resolved, so a level can never be created outside the root.
    directory = openBelow({}, directoryFlags);
    if (!directory.valid()) {
        throwFileError("cannot open directory", rootPath, errno);
    }
    fs::path level;
    for (const fs::path& element : relative) {
        if (element.empty()) {
            continue;
        }
        level /= element;
        FileDescriptor next = openBelow(level, directoryFlags);
        if (!next.valid()) {
            if (errno != ENOENT) {
                throwFileError("cannot open directory", fullPath(level), errno);
            }
            if (::mkdirat(directory.get(), element.c_str(), 0777) == 0) {
                if (created != nullptr) {
                    created->push_back(level);
                }
            } else if (errno != EEXIST) {
                throwFileError("cannot create directory", fullPath(level), errno);
            } else if (const std::optional<fs::path> target = linkTarget(directory.get(), element, level)) {
                // A link whose target is missing: the target is made, as the link says,
                // inside the root.
                if (linksFollowed >= maxLinksFollowed) {
                    throwFileError("cannot create directory", fullPath(level), ELOOP);
                }
                makeDirectories(*target, created, linksFollowed + 1);
            }
            next = openBelow(level, directoryFlags);
            if (!next.valid()) {
                throwFileError("cannot open directory", fullPath(level), errno);
            }
        }
        directory = std::move(next);
    }
    return directory;
}

std::optional<fs::path> InstallRoot::linkTarget(int directory, const fs::path& name, const fs::path& level) const
{
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(directory, name.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
        return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(n));
    const fs::path path(target);
    // Resolved as if the root were "/": an absolute target starts at the root, a
    // relative one beside the link; a ".." is left to the lookup below the root.
    return path.is_absolute() ? path.relative_path() : level.parent_path() / path;
}

int DirectoryCache::get(const std::string& relative, bool* opened)
{
    if (opened != nullptr) {
        *opened = false;
    }
    if (cached && *cached == relative) {
        if (!directory.valid()) {
            errno = error;
        }
        return directory.get();
    }
    FileDescriptor next = installRoot.openBelow(relative, O_PATH | O_DIRECTORY);
    const int openError = errno;
    directory = std::move(next);
    cached = relative;
    error = directory.valid() ? 0 : openError;
    if (opened != nullptr) {
        *opened = directory.valid();
    }
    errno = error;
    return directory.get();
}

void DirectoryCache::clear() noexcept
{
    cached.reset();
    directory.reset();
    error = 0;
}

std::pair<std::string, std::string> splitRelative(const std::string& relative)
{
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string::npos) {
        return {std::string(), relative};
    }
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

void throwFileError(const char* what, const fs::path& path, int error)
{
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

} // namespace Corvane::Linux
