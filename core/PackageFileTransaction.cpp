#include "core/PackageFileTransaction.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace Corvane::Linux {

namespace InstallPaths {

fs::path destination(const std::optional<std::string>& root, const fs::path& relativePath)
{
    const fs::path base = root ? fs::path(*root) : fs::path("/");
    return base / relativePath;
}

} // namespace InstallPaths

PackageFileTransaction::PackageFileTransaction(std::optional<std::string> root)
    : root(std::move(root))
{
}

PackageFileTransaction::~PackageFileTransaction()
{
    if (!committed) {
        rollback();
    }
}

fs::path PackageFileTransaction::destination(const fs::path& relativePath) const
{
    return InstallPaths::destination(root, relativePath);
}

bool PackageFileTransaction::pathExists(const fs::path& path) noexcept
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

bool isOwnDirectory(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

void PackageFileTransaction::ensureDirectory(const fs::path& path)
{
    if (path.empty()) {
        return;
    }
    if (pathExists(path)) {
        if (isOwnDirectory(path)) {
            return;
        }
        throw std::runtime_error(
            fmt::format("Cannot create directory because destination '{}' is not a directory", path.string()));
    }

    // Only the levels this call creates may be removed again by a rollback.
    std::vector<fs::path> missing;
    for (fs::path level = path; !level.empty() && !pathExists(level);) {
        missing.push_back(level);
        fs::path parent = level.parent_path();
        if (parent == level) {
            break;
        }
        level = std::move(parent);
    }

    fs::create_directories(path);
    createdDirectories.insert(createdDirectories.end(), missing.rbegin(), missing.rend());
}

fs::path PackageFileTransaction::temporarySibling(const fs::path& target, const char* tag)
{
    const fs::path directory = target.parent_path();
    const std::string fileName = target.filename().string();
    const auto pid = static_cast<long>(::getpid());
    for (;;) {
        const std::uint64_t value = tempCounter++;
        fs::path candidate = directory / fmt::format(".{}.cvpm-{}-{}-{}", fileName, tag, pid, value);
        if (!pathExists(candidate)) {
            return candidate;
        }
    }
}

void PackageFileTransaction::copyPermissions(const fs::path& source, const fs::path& destination)
{
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
        throw std::runtime_error("Unable to read package file metadata: " + source.string());
    }
    if (S_ISLNK(st.st_mode)) {
        if (::lchown(destination.c_str(), st.st_uid, st.st_gid) != 0) {
            throw std::runtime_error("Unable to set package symlink ownership: " + destination.string());
        }
        return;
    }
    // chown clears set-user-ID and set-group-ID, so the bits are applied afterwards.
    if (::chown(destination.c_str(), st.st_uid, st.st_gid) != 0) {
        throw std::runtime_error("Unable to set package file ownership: " + destination.string());
    }
    fs::permissions(destination, static_cast<fs::perms>(st.st_mode & 07777), fs::perm_options::replace);
}

void PackageFileTransaction::installEntry(const fs::directory_entry& entry, const fs::path& treeRoot,
                                          std::vector<std::string>& installed)
{
    const fs::path relative = entry.path().lexically_relative(treeRoot);
    const fs::path target = destination(relative);
    const fs::file_type ownType = entry.symlink_status().type();

    if (ownType == fs::file_type::directory) {
        ensureDirectory(target);
        copyPermissions(entry.path(), target);
        return;
    }

    ensureDirectory(target.parent_path());
    if (isOwnDirectory(target)) {
        throw std::runtime_error(fmt::format("Cannot install file '{}' because destination '{}' is an existing directory",
                                             relative.string(), target.string()));
    }

    const fs::path staged = temporarySibling(target, "new");
    try {
        if (ownType == fs::file_type::symlink) {
            fs::create_symlink(fs::read_symlink(entry.path()), staged);
        } else if (ownType == fs::file_type::regular) {
            fs::copy_file(entry.path(), staged, fs::copy_options::none);
        } else {
            // Device nodes, pipes and sockets cannot be copied as contents; opening a pipe
            // would even block the install.
            throw fs::filesystem_error("cannot copy package file", entry.path(), staged,
                                       std::make_error_code(std::errc::not_supported));
        }
        copyPermissions(entry.path(), staged);
    } catch (...) {
        std::error_code ignored;
        fs::remove(staged, ignored);
        throw;
    }

    std::optional<fs::path> backup;
    if (pathExists(target)) {
        fs::path old = temporarySibling(target, "old");
        try {
            fs::rename(target, old);
        } catch (...) {
            std::error_code ignored;
            fs::remove(staged, ignored);
            throw;
        }
        backup = std::move(old);
    }

    try {
        fs::rename(staged, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(staged, ignored);
        if (backup) {
            fs::rename(*backup, target, ignored);
        }
        throw;
    }

    changes.push_back(Change{target, std::move(backup), true});
    installed.push_back(relative.generic_string());
}

std::vector<std::string> PackageFileTransaction::installTree(const fs::path& treeRoot)
{
    std::vector<std::string> installed;
    if (!fs::is_directory(treeRoot)) {
        return installed;
    }

    std::vector<fs::directory_entry> directories;
    std::vector<fs::directory_entry> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(treeRoot)) {
        if (entry.is_symlink() || !entry.is_directory()) {
            files.push_back(entry);
        } else {
            directories.push_back(entry);
        }
    }

    // Path order compares element by element, so a directory precedes its contents.
    const auto byPath = [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); };
    std::sort(directories.begin(), directories.end(), byPath);
    std::sort(files.begin(), files.end(), byPath);

    installed.reserve(files.size());
    for (const auto& entry : directories) {
        installEntry(entry, treeRoot, installed);
    }
    for (const auto& entry : files) {
        installEntry(entry, treeRoot, installed);
    }
    return installed;
}

void PackageFileTransaction::remove(const std::string& relativePath)
{
    const fs::path target = destination(relativePath);
    if (!pathExists(target) || isOwnDirectory(target)) {
        return;
    }
    fs::path backup = temporarySibling(target, "old");
    fs::rename(target, backup);
    changes.push_back(Change{target, std::move(backup), false});
}

void PackageFileTransaction::commit()
{
    for (const Change& change : changes) {
        if (change.backup) {
            std::error_code ignored;
            fs::remove(*change.backup, ignored);
        }
    }
    committed = true;
}

void PackageFileTransaction::rollback() noexcept
{
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        std::error_code ignored;
        if (it->created) {
            fs::remove(it->target, ignored);
        }
        if (it->backup) {
            fs::rename(*it->backup, it->target, ignored);
        }
    }
    for (auto it = createdDirectories.rbegin(); it != createdDirectories.rend(); ++it) {
        std::error_code ec;
        if (fs::is_directory(*it, ec) && fs::is_empty(*it, ec) && !ec) {
            fs::remove(*it, ec);
        }
    }
}

} // namespace Corvane::Linux
