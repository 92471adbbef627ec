#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Corvane::Linux {

namespace InstallPaths {
// The installation root (or "/") joined with a package-relative path.
std::filesystem::path destination(const std::optional<std::string>& root, const std::filesystem::path& relativePath);
} // namespace InstallPaths

// Installs one package's file tree below an installation root through staged hidden
// siblings and backups. Owns the journal of its changes and the directories it created;
// destroyed without commit() it rolls everything back, never throwing.
class PackageFileTransaction {
public:
    struct Change {
        std::filesystem::path target;
        std::optional<std::filesystem::path> backup;
        bool created = false;
    };

    explicit PackageFileTransaction(std::optional<std::string> root);
    ~PackageFileTransaction();

    PackageFileTransaction(const PackageFileTransaction&) = delete;
    PackageFileTransaction& operator=(const PackageFileTransaction&) = delete;

    // Installs the tree below treeRoot; returns the installed files and links,
    // relative to treeRoot, in installation order.
    std::vector<std::string> installTree(const std::filesystem::path& treeRoot);

    // Moves one installed file or link aside (kept until commit).
    void remove(const std::string& relativePath);

    // Deletes the backups; never fails.
    void commit();

private:
    // One entry of the unpacked tree: its path below the tree's root and its own type
    // (not following a symbolic link). Kept small: a package may hold many files.
    struct TreeEntry {
        std::string relative;
        std::filesystem::file_type type;
    };

    void rollback() noexcept;
    std::filesystem::path destination(const std::filesystem::path& relativePath) const;
    static bool pathExists(const std::filesystem::path& path) noexcept;
    void ensureDirectory(const std::filesystem::path& path);
    std::filesystem::path temporarySibling(const std::filesystem::path& target, const char* tag);
    void installEntry(const TreeEntry& entry, const std::filesystem::path& treeRoot,
                      std::vector<std::string>& installed);
    static void copyRegularFile(const std::string& source, const std::string& staged);
    static void copyPermissions(const std::filesystem::path& source, const std::filesystem::path& destination);

    std::optional<std::string> root;
    std::vector<Change> changes;
    std::vector<std::filesystem::path> createdDirectories;
    bool committed = false;
    std::uint64_t tempCounter = 0;
    long pid;
    // The directory the previous entry ensured; consecutive files mostly share it.
    std::string lastEnsuredDirectory;
};

} // namespace Corvane::Linux
