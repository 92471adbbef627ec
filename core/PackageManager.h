#pragma once

#include "core/PkgConfig.h"
#include "core/package.h"
#include "core/shell.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Corvane::Linux {

// The package database and the install and uninstall operations. Owns its database
// connection (opened at first use, closed whenever an install prefix is set) and a
// copy of the configuration.
class PackageManager {
public:
    PackageManager(PkgConfig pkgConfig, bool initDatabase);
    ~PackageManager();

    PackageManager(const PackageManager&) = delete;
    PackageManager& operator=(const PackageManager&) = delete;

    // Database
    std::string databaseFilePath() const;
    SQLite::Database& db() const;
    std::optional<std::string> installedVersion(const std::string& name) const;
    bool isInstall(const std::string& name) const;
    std::optional<std::string> sameOrNewerInstalledVersion(const Package& package) const;
    std::vector<std::string> installedPackages() const;
    int findPackageId(const std::string& name) const;
    std::vector<std::string> findPackageFiles(const std::string& name) const;
    std::vector<std::string> findDirectDependents(const std::string& name) const;
    bool hasOtherFileOwners(const std::string& fileName, int packageId) const;
    int savePackageIntoDb(const Package& package);
    void saveFilesIntoDb(int packageId, const std::vector<std::string>& fileNames);
    void saveDependenciesIntoDb(int packageId, const std::vector<std::string>& dependencyNames);
    void saveIntoDb(const Package& package, const std::vector<std::string>& fileNames);
    void removePackageRowsFromDb(int packageId);
    void removePackageFromDb(int packageId);

    // Installation and removal
    void setInstallPrefix(const std::string& prefix);
    void install(const std::string& archivePath, bool reinstall);
    std::vector<std::string> packagesToUninstall(const std::string& name) const;
    void uninstall(const std::string& name);
    ShellConfig makeShellConfig() const;
    std::string destinationPath(const std::string& relativePath) const;

    // The implementation adds its private members and steps below.
private:
};

} // namespace Corvane::Linux
