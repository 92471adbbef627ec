#pragma once

#include "core/fileDescriptor.h"
#include "core/installRoot.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Corvane::Linux {

namespace InstallPaths {
// The installation root (or "/") joined with a package-relative path.
std::filesystem::path destination(const std::optional<std::string>& root, const std::filesystem::path& relativePath);
} // namespace InstallPaths

// Installs one package's file tree below an installation root through staged hidden
// siblings and backups. Owns the journal of its changes, the lists of what it installed
// and removed, the directories it created, the old owners and modes of the existing
// directories it changed, a descriptor of the root (below which every path resolves as
// if the root were "/") and one descriptor per file system it wrote to; destroyed
// without commit() it rolls everything back, never throwing.
class PackageFileTransaction {
public:
    // One journaled step. Kept small: a package may hold many files.
    struct Change {
        // The entry's path below the root: an index into the installed list for an
        // installed entry, into the list of removed paths for one moved aside.
        std::uint32_t target = 0;
        bool created = false;
        // The counter value in the backup's hidden name, when a backup was made; the
        // name itself follows from it.
        std::optional<std::uint64_t> backup;
    };

    // What installTree may do with the unpacked tree: leave it as it stands (its files
    // are copied), or use it up (a regular file on the same file system as its
    // destination is moved into its staged place instead of copied).
    enum class TreeUse { keep, consume };

    explicit PackageFileTransaction(std::optional<std::string> root);
    ~PackageFileTransaction();

    PackageFileTransaction(const PackageFileTransaction&) = delete;
    PackageFileTransaction& operator=(const PackageFileTransaction&) = delete;

    // Installs the tree below treeRoot; returns the installed files and links,
    // relative to treeRoot, in installation order (the list lives as long as the
    // transaction). Stops at the next entry once the run is interrupted.
    const std::vector<std::string>& installTree(const std::filesystem::path& treeRoot, TreeUse use = TreeUse::keep);

    // Moves one installed file or link aside (kept until commit).
    void remove(const std::string& relativePath);

    // Puts the data of every file installed so far and every directory entry written
    // so far on stable storage: one syncfs per file system written to.
    void flush();

    // Deletes the backups; never fails.
    void commit() noexcept;

private:
    // One entry of the unpacked tree: its path below the tree's root and its own type
    // (not following a symbolic link). Kept small: a package may hold many files.
    struct TreeEntry {
        std::string relative;
        std::filesystem::file_type type;
    };

    // A directory this transaction created: below the root it is found again inside
    // the root; the root's own missing levels (no relative path) by their path.
    struct CreatedDirectory {
        std::filesystem::path path;
        std::optional<std::string> relative;
    };

    // An existing directory's owner, group and permission bits before the package's
    // replaced them.
    struct DirectoryAttributes {
        std::string relative;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };

    // The full paths of one entry, formed only for a message.
    struct EntryPaths;

    void rollback() noexcept;
    // The relative path a journal record is about.
    const std::string& pathOf(const Change& change) const;
    std::filesystem::path destination(const std::filesystem::path& relativePath) const;
    void openRoot();
    // The directory `relative` below the root, for writing into it.
    int targetDirectory(const std::string& relative);
    int sourceDirectory(const std::filesystem::path& treeRoot, const std::string& relative);
    void rememberDevice(int directory);
    void ensureDirectory(const std::string& relative);
    // A free hidden name beside `name` in `directory`: its counter value.
    std::uint64_t temporarySibling(int directory, const std::string& name, const char* tag);
    std::string siblingName(const std::string& name, const char* tag, std::uint64_t value) const;
    // Moves an unpacked regular file to its staged name with the times a fresh copy
    // would have; false when it has to be copied instead (another file system, more
    // than one link to it).
    static void copyRegularFile(int sourceDir, const std::string& name, int targetDir, const std::string& staged,
                                const EntryPaths& paths);
    bool moveRegularFile(int sourceDir, const std::string& name, int targetDir, const std::string& staged,
                         const EntryPaths& paths);
    void installEntry(TreeEntry& entry, const std::filesystem::path& treeRoot);
    // `existed`: the directory was there before this transaction; its old attributes are
    // journaled when they change.
    void copyDirectoryPermissions(int sourceDir, int targetDir, const std::string& name, const EntryPaths& paths,
                                  bool existed);
    void restoreDirectoryAttributes() noexcept;
    [[noreturn]] void throwDirectoryError(const std::string& relative, int error) const;

    std::optional<std::string> root;
    std::vector<Change> changes;
    std::vector<std::string> installed;
    std::vector<std::string> removed;
    TreeUse treeUse = TreeUse::keep;
    // Cleared once a move met another file system: the rest is copied.
    bool moving = true;
    std::vector<CreatedDirectory> createdDirectories;
    std::vector<DirectoryAttributes> changedDirectories;
    bool committed = false;
    std::uint64_t tempCounter = 0;
    long pid;
    InstallRoot installRoot;
    DirectoryCache targets{installRoot};
    // The unpacked tree's directory of the previous entry.
    std::optional<std::string> cachedSource;
    FileDescriptor sourceFd;
    // The directory the previous entry ensured; consecutive files mostly share it.
    std::optional<std::string> lastEnsuredDirectory;
    // One descriptor per file system written to, for flush(); an invalid one where the
    // directory could not be opened for it (flush then syncs every file system).
    std::vector<std::pair<dev_t, FileDescriptor>> devices;
};

} // namespace Corvane::Linux
