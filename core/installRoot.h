#pragma once

#include "core/fileDescriptor.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Corvane::Linux {

// The directory tree that packages are installed into, and how paths below it are
// resolved. Below an install prefix every path resolves as if the prefix were "/": an
// absolute link or a ".." leads back into the prefix, never out of it, and a magic link
// (/proc/<pid>/root and its kind) is refused, so that a tree which someone else can
// change (a build filesystem) never makes the tools write or delete outside it.
// Without a prefix the root is "/" and resolution is the ordinary one.
// Owns a descriptor of the root directory from open() on.
class InstallRoot {
public:
    explicit InstallRoot(std::optional<std::string> prefix);

    // The root's path: the prefix, or "/".
    const std::filesystem::path& path() const noexcept { return rootPath; }
    bool confined() const noexcept { return confine; }

    // Opens the root directory. A missing prefix is created with its missing levels
    // when `create` is set (their paths appended to `created`, outermost first);
    // otherwise it gives false with errno set. Every other failure is a file-system
    // error naming the root.
    bool open(bool create, std::vector<std::filesystem::path>* created = nullptr);
    bool isOpen() const noexcept { return root.valid(); }
    int descriptor() const noexcept { return root.get(); }

    // Opens `relative` (resolved inside the root) with `flags`; an invalid descriptor
    // with errno set on failure. The root must be open.
    FileDescriptor openBelow(const std::filesystem::path& relative, int flags) const;

    // Opens the directory `relative`, creating it and its missing levels (permissions
    // 0777 less the file-creation mask) inside the root; their relative paths are
    // appended to `created`, outermost first. A level that is a link to a missing
    // directory gets that directory made, inside the root. Failures are file-system
    // errors naming the directory's full path.
    FileDescriptor makeDirectories(const std::filesystem::path& relative,
                                   std::vector<std::filesystem::path>* created = nullptr) const;

    // The full path of `relative` for messages.
    std::filesystem::path fullPath(const std::filesystem::path& relative) const;

private:
    FileDescriptor makeDirectories(const std::filesystem::path& relative, std::vector<std::filesystem::path>* created,
                                   int linksFollowed) const;
    // Where the link `name` in `directory` (the level `level`) points, relative to the
    // root; nullopt when it is no link.
    std::optional<std::filesystem::path> linkTarget(int directory, const std::filesystem::path& name,
                                                    const std::filesystem::path& level) const;

    std::filesystem::path rootPath;
    bool confine;
    FileDescriptor root;
};

// "usr/bin/tool" as its directory "usr/bin" and its name "tool" ("" and the name for a
// path of one element).
std::pair<std::string, std::string> splitRelative(const std::string& relative);

// A failed step on a path below the root as the standard file-system error, errno kept.
[[noreturn]] void throwFileError(const char* what, const std::filesystem::path& path, int error);

// An errno of a resolution inside the root that says the path cannot be reached there:
// it would lead out (EXDEV), through a magic link or a loop of links (ELOOP), or it
// kept changing while it was resolved (EAGAIN).
bool unreachableInRoot(int error) noexcept;

// Why such a path cannot be reached, for messages: "it leads out of the root", ...
std::string unreachableReason(int error);

// The directory descriptor of the previous lookup, kept for the next one: consecutive
// entries of a package mostly share their directory. Directories are opened as O_PATH.
class DirectoryCache {
public:
    explicit DirectoryCache(const InstallRoot& root)
        : installRoot(root)
    {
    }

    // The directory `relative` below the root (empty: the root itself); -1 with errno
    // set when it cannot be opened. `opened` tells whether this call opened it anew.
    int get(const std::string& relative, bool* opened = nullptr);
    void clear() noexcept;

private:
    const InstallRoot& installRoot;
    std::optional<std::string> cached;
    FileDescriptor directory;
    int error = 0;
};

} // namespace Corvane::Linux
