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

    // The implementation adds its private members and steps below.
private:
};

} // namespace Corvane::Linux
