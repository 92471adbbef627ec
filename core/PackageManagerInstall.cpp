// Installing package archives and removing installed packages.
#include "core/PackageFileTransaction.h"
#include "core/PackageManager.h"
#include "core/VersionUtils.h"
#include "core/archive.h"
#include "core/tempDir.h"
#include "core/workingDirectory.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

namespace fs = std::filesystem;

namespace Corvane::Linux {

ShellConfig PackageManager::makeShellConfig() const
{
    return ShellConfig::make("/bin/bash", true, true, true);
}

void PackageManager::install(const std::string& archivePath, bool reinstall)
{
    const std::string archive = fs::absolute(archivePath).string();
    std::cerr << "Installing package " << std::quoted(archive) << std::endl;

    Corvane::TempDir tempDir("cvpm-");
    std::cerr << "Extracting archive..." << std::endl;

    Corvane::WorkingDirectoryGuard workingDirectory(tempDir.path);

    {
        const std::string command = archiveExtractionCommand(archive);
        std::cerr << command << std::endl;
        const ShellResult result = Corvane::Shell::run(command, makeShellConfig());
        std::cerr << result << std::endl;
        if (result.exitCode != 0) {
            throw std::runtime_error("Package extraction failed: " + archive);
        }

        Package package;
        package.load(tempDir.path.string() + "/package.yml");

        if (const auto installed = sameOrNewerInstalledVersion(package);
            installed && (!reinstall || VersionUtils::compareVersions(*installed, package.version) != 0)) {
            std::cerr << "Skipping package " << package.name << " " << package.version << " because installed version "
                      << *installed << " is the same or newer" << std::endl;
            workingDirectory.restore();
            return;
        }

        std::optional<int> oldId;
        std::vector<std::string> oldFiles;
        if (installedVersion(package.name)) {
            oldId = findPackageId(package.name);
            oldFiles = findPackageFiles(package.name);
        }

        std::cerr << "Installing files for " << package.name << "..." << std::endl;

        PackageFileTransaction files(installPrefix);
        const std::vector<std::string> installed = files.installTree(tempDir.path / "files");

        std::optional<SQLite::Transaction> transaction;
        if (oldId) {
            const std::set<std::string_view> kept(installed.begin(), installed.end());
            for (const std::string& oldFile : oldFiles) {
                if (!kept.contains(oldFile) && !hasOtherFileOwners(oldFile, *oldId)) {
                    files.remove(oldFile);
                }
            }
            transaction.emplace(db());
            removePackageRowsFromDb(*oldId);
        } else {
            transaction.emplace(db());
        }

        const int packageId = savePackageIntoDb(package);
        saveFilesIntoDb(packageId, installed);
        saveDependenciesIntoDb(packageId, package.depends);

        transaction->commit();
        files.commit();

        std::cerr << "Installed " << package.name << " " << package.version << std::endl;
    }

    workingDirectory.restore();
}

std::vector<std::string> PackageManager::packagesToUninstall(const std::string& name) const
{
    findPackageId(name);
    std::vector<std::string> result;
    std::vector<std::string> visited;
    appendPackagesToUninstall(name, result, visited);
    return result;
}

void PackageManager::appendPackagesToUninstall(const std::string& name, std::vector<std::string>& result,
                                               std::vector<std::string>& visited) const
{
    if (std::find(visited.begin(), visited.end(), name) != visited.end()) {
        return;
    }
    visited.push_back(name);
    std::vector<std::string> dependents = findDirectDependents(name);
    std::sort(dependents.begin(), dependents.end());
    for (const std::string& dependent : dependents) {
        appendPackagesToUninstall(dependent, result, visited);
    }
    result.push_back(name);
}

void PackageManager::uninstall(const std::string& name)
{
    for (const std::string& package : packagesToUninstall(name)) {
        uninstallSingle(package);
    }
}

void PackageManager::uninstallSingle(const std::string& name)
{
    const int packageId = findPackageId(name);
    const std::vector<std::string> fileNames = findPackageFiles(name);

    // Descending order puts every directory before its parents; the set drops repeats.
    std::set<std::string, std::greater<>> directories;
    // Relative parents whose whole chain up to the first element is collected already.
    std::unordered_set<std::string> collectedParents;
    for (const std::string& fileName : fileNames) {
        const fs::path target = InstallPaths::destination(installPrefix, fileName);
        if (hasOtherFileOwners(fileName, packageId)) {
            continue;
        }
        // A recorded link that loops cannot be followed; like a dangling one it is removed
        // below as a link. Every other failure to read the status passes on.
        std::error_code statusError;
        const fs::file_status followed = fs::status(target, statusError);
        if (statusError && followed.type() != fs::file_type::not_found &&
            statusError != std::errc::too_many_symbolic_link_levels) {
            throw fs::filesystem_error("status", target, statusError);
        }
        if (fs::is_directory(followed)) {
            directories.insert(target.string());
            continue;
        }
        if (!fs::exists(followed) && !fs::is_symlink(fs::symlink_status(target))) {
            continue;
        }
        for (std::string parent = fs::path(fileName).parent_path().string();
             !parent.empty() && collectedParents.insert(parent).second;
             parent = fs::path(parent).parent_path().string()) {
            directories.insert(InstallPaths::destination(installPrefix, parent).string());
        }
        fs::remove(target);
    }

    const fs::path installRoot = installPrefix ? fs::path(*installPrefix) : fs::path("/");
    for (const std::string& directory : directories) {
        const std::string relative = fs::path(directory).lexically_relative(installRoot).generic_string();
        if (!relative.empty() && relative != "." && hasOtherFileOwners(relative, packageId)) {
            continue;
        }
        if (fs::is_directory(directory) && fs::is_empty(directory)) {
            fs::remove(directory);
        }
    }

    // Only the row deletion is transactional. A transaction around the passes would hold
    // the database's shared lock while the files are removed, and every other process's
    // commit in that time would fail at once (the busy timeout is 0).
    SQLite::Transaction transaction(db());
    removePackageRowsFromDb(packageId);
    transaction.commit();
}

} // namespace Corvane::Linux
