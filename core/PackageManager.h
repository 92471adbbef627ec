#pragma once

#include "core/PkgConfig.h"
#include "core/fileDescriptor.h"
#include "core/package.h"
#include "core/runLock.h"
#include "core/shell.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace Corvane::Linux {

// The package database and the install and uninstall operations. Owns its database
// connection (opened at first use, closed whenever an install prefix is set), the run
// lock of the database while it holds it (taken by install and uninstall, released
// with the connection) and a copy of the configuration.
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
    // The package's file names that another package owns too: hasOtherFileOwners for all
    // of the package's files at once.
    std::unordered_set<std::string> sharedFileNames(int packageId) const;
    int savePackageIntoDb(const Package& package);
    void saveFilesIntoDb(int packageId, const std::vector<std::string>& fileNames);
    void saveDependenciesIntoDb(int packageId, const std::vector<std::string>& dependencyNames);
    void saveIntoDb(const Package& package, const std::vector<std::string>& fileNames);
    void removePackageRowsFromDb(int packageId);
    void removePackageFromDb(int packageId);

    // Installation and removal
    void setInstallPrefix(const std::string& prefix);
    // Takes the run lock of the database unless it is held already; keeps it until the
    // manager is destroyed or the prefix changes. Fails at once when another run holds
    // it: "Another run holds the package database lock: <database file path>.lock".
    void lockDatabase();
    void install(const std::string& archivePath, bool reinstall);
    std::vector<std::string> packagesToUninstall(const std::string& name) const;
    void uninstall(const std::string& name);
    ShellConfig makeShellConfig() const;
    std::string destinationPath(const std::string& relativePath) const;

private:
    void initializeDatabaseSchema() const;
    void createNewDatabase() const;
    void ensureDatabaseSchema() const;
    // Whether the open database has every column and index as this build needs them.
    bool schemaIsCurrent() const;
    void executeSqlFromFile(const std::string& scriptName) const;
    [[noreturn]] void throwSqlError(const std::string& message, const SQLite::Exception& error,
                                    std::string_view sql) const;
    // One insert per name into the file or the dependency table, through one statement.
    void saveNamesIntoDb(int packageId, const std::vector<std::string>& names, const std::string& sql,
                         const char* messageTemplate);
    // The database file's directory and name, and the path SQLite opens it by.
    struct DatabaseLocation;
    // Below a prefix the directory is resolved inside the installation root, so that a
    // link among its parents cannot move the database out of it; nullopt when it does
    // not exist and `create` is not set.
    std::optional<DatabaseLocation> locateDatabase(bool create) const;
    bool databaseFileReadable() const;
    bool databaseFileReadable(const DatabaseLocation& location) const;
    void closeConnection() const;

    void appendPackagesToUninstall(const std::string& name, std::vector<std::string>& result,
                                   std::unordered_set<std::string>& visited) const;
    void uninstallSingle(const std::string& name);

    PkgConfig pkgConfig;
    mutable std::unique_ptr<SQLite::Database> connection;
    std::optional<std::string> installPrefix;
    mutable bool initDatabase;
    // Working directory at construction: a relative database path is resolved against it,
    // never against the temporary directory that install works in.
    std::string databaseAnchor;
    // Asked once per file on upgrade and uninstall; kept prepared while the connection lives.
    mutable std::unique_ptr<SQLite::Statement> otherOwnersQuery;
    std::optional<RunLock> runLock;
};

} // namespace Corvane::Linux
