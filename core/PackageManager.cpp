// The package database: where it lives, its schema and its rows.
#include "core/PackageManager.h"

#include "core/PackageFileTransaction.h"
#include "core/VersionUtils.h"
#include "core/finally.h"
#include "core/installRoot.h"
#include "core/systemError.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace Corvane::Linux {

namespace {

// The six placeholders are filled by position in throwSqlError: message, database path, error
// code, extended code, error string, exception text. A change here has to be matched there.
constexpr const char* sqlErrorTemplate =
    "{}\ndatabase: '{}'\nsqlite error code: {}\nsqlite extended error code: {}\nsqlite error string: {}\n"
    "sqlite message: {}";

constexpr const char* insertPackageSql = "insert into package(name, version, description) values(?, ?, ?)";
constexpr const char* insertFileSql = "insert into file(package_id, name) values(?, ?)";
constexpr const char* insertDependencySql = "insert into dependency(package_id, dependency_name) values(?, ?)";

// Run ahead of both dependency indexes in currentIndexes(), because a database may have a package
// table but no dependency table; with IF NOT EXISTS the second run does nothing.
constexpr const char* dependencyTableSql = "CREATE TABLE IF NOT EXISTS dependency (id integer primary key, "
                                           "dependency_name text not null, package_id integer references "
                                           "package not null)";

// How long a statement waits for a lock that another process holds on the database
// (a run's commit, a reader's query) before it fails: each holds its lock only for
// moments, so a reader beside a run and the run both go on.
constexpr int busyTimeoutMs = 10000;

// The directory a relative database path is anchored to, taken once so that a later change of
// working directory does not move the database: "pkg.db" configured in /work stays /work/pkg.db.
// Empty for an empty or absolute path, and when the working directory cannot be read;
// databaseFilePath() then adds no anchor.
std::string constructionDirectory(const std::string& database)
{
    if (database.empty() || fs::path(database).is_absolute()) {
        return {};
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? std::string() : cwd.string();
}

// The path of an open directory as the kernel resolved it.
std::string resolvedPath(int directory, const std::string& shownPath)
{
    // The kernel shows each open descriptor as a link to its real path, so this needs /proc to be
    // mounted.
    const std::string link = "/proc/self/fd/" + std::to_string(directory);
    std::string path(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
    // readlink cuts a long path off without reporting it, so a result that fills the whole buffer
    // counts as too long. errno is meaningful only for a negative result.
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) {
        throw fs::filesystem_error("cannot resolve the database directory", fs::path(shownPath).parent_path(),
                                   std::error_code(n < 0 ? errno : ENAMETOOLONG, std::generic_category()));
    }
    // readlink writes no terminator; the returned length alone marks where the path ends.
    path.resize(static_cast<std::size_t>(n));
    return path;
}

} // namespace

// Where locateDatabase() found the database. An invalid descriptor means that no prefix applies:
// callers then open databaseFilePath() and the name stays empty.
struct PackageManager::DatabaseLocation {
    // Below a prefix: the directory as resolved inside the root, and the file's name in it.
    FileDescriptor directory;
    std::string name;
};

// Opens no database: `initialize` is only remembered until db() first needs a connection. Members
// are initialized in declaration order, so pkgConfig has to be declared ahead of databaseAnchor,
// which reads it.
PackageManager::PackageManager(PkgConfig config, bool initialize)
    : pkgConfig(std::move(config))
    , initDatabase(initialize)
    , databaseAnchor(constructionDirectory(pkgConfig.database))
{
}

// The connection goes first, so the run lock is still held while SQLite closes the database.
PackageManager::~PackageManager()
{
    closeConnection();
    runLock.reset();
}

// The cached statement was prepared on this connection and has to be finalized before it closes.
// References obtained from db() dangle afterwards; the next db() call opens a new connection.
void PackageManager::closeConnection() const
{
    otherOwnersQuery.reset();
    connection.reset();
}

std::string PackageManager::databaseFilePath() const
{
    const fs::path configured(pkgConfig.database);
    if (installPrefix && configured.has_root_directory()) {
        // Joining an absolute path would discard the prefix, hence relative_path(), which drops
        // the leading slash.
        return (fs::path(*installPrefix) / configured.relative_path()).string();
    }
    if (!databaseAnchor.empty()) {
        return (fs::path(databaseAnchor) / configured).string();
    }
    return pkgConfig.database;
}

// The prefix is made absolute so a later change of working directory does not affect it.
// Connection and run lock belong to the former location, so both are dropped; a caller that needs
// the lock must call lockDatabase() again.
void PackageManager::setInstallPrefix(const std::string& prefix)
{
    installPrefix = fs::absolute(prefix).string();
    closeConnection();
    runLock.reset();
}

// Finds the database's directory, creating it if asked. Returns nullopt only below a prefix with
// `create` false, when the root or the directory cannot be opened; with `create` true a failure
// throws instead, so db() and lockDatabase() use the result unchecked.
std::optional<PackageManager::DatabaseLocation> PackageManager::locateDatabase(bool create) const
{
    const fs::path configured(pkgConfig.database);
    DatabaseLocation location;
    if (!installPrefix || !configured.has_root_directory()) {
        const fs::path parent = fs::path(databaseFilePath()).parent_path();
        // A bare file name has an empty parent path, which names no directory to create.
        if (create && !parent.empty()) {
            fs::create_directories(parent);
        }
        return location;
    }
    InstallRoot root(installPrefix);
    const fs::path directory = configured.relative_path().parent_path();
    location.name = configured.filename().string();
    if (create) {
        root.open(true);
        location.directory = root.makeDirectories(directory);
        return location;
    }
    // To a caller that only looks, a root that cannot be opened is the same as no database.
    try {
        if (!root.open(false)) {
            return std::nullopt;
        }
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
    // O_PATH yields a handle that serves only to look names up below it, so the directory itself
    // need not be readable.
    location.directory = root.openBelow(directory, O_PATH | O_DIRECTORY);
    if (!location.directory.valid()) {
        return std::nullopt;
    }
    return location;
}

// Puts the lock file beside the database, as in pkg.db.lock, creating the directory when needed.
// Calling it again while the lock is held does nothing.
void PackageManager::lockDatabase()
{
    if (runLock) {
        return;
    }
    const std::string path = databaseFilePath() + ".lock";
    const std::optional<DatabaseLocation> location = locateDatabase(true);
    // O_NOFOLLOW refuses a link in place of the lock file, and O_CLOEXEC keeps the descriptor out
    // of programs this process executes.
    constexpr int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    FileDescriptor file(location->directory.valid()
                            ? ::openat(location->directory.get(), (location->name + ".lock").c_str(), flags, 0600)
                            : ::open(path.c_str(), flags, 0600));
    if (!file.valid()) {
        throw SystemError::withReason(errno, "Cannot open the package database lock: " + path);
    }
    runLock.emplace(std::move(file), path);
}

std::string PackageManager::destinationPath(const std::string& relativePath) const
{
    return InstallPaths::destination(installPrefix, relativePath).string();
}

// Unlike db(), creates neither directory nor file. installedVersion() and installedPackages() ask
// here first, so a mere query on a system without a database does not make one.
bool PackageManager::databaseFileReadable() const
{
    const std::optional<DatabaseLocation> location = locateDatabase(false);
    return location && databaseFileReadable(*location);
}

// Below a prefix a link in place of the database file counts as unreadable, matching OPEN_NOFOLLOW
// in db(); without a prefix links are followed.
bool PackageManager::databaseFileReadable(const DatabaseLocation& location) const
{
    const FileDescriptor file(location.directory.valid()
                                  ? ::openat(location.directory.get(), location.name.c_str(),
                                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                                  : ::open(databaseFilePath().c_str(), O_RDONLY | O_CLOEXEC));
    return file.valid();
}

// Opens the database on first use, brings its schema up to date and keeps the connection. The
// member is set before the schema work, because the schema functions call db() themselves and must
// get this connection back instead of opening another.
SQLite::Database& PackageManager::db() const
{
    if (connection) {
        return *connection;
    }
    // Creates the missing directory, and the flags below create the file, even when the caller
    // only wants to read.
    const std::optional<DatabaseLocation> location = locateDatabase(true);
    std::string path = databaseFilePath();
    int flags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE;
    if (location->directory.valid()) {
        // SQLite opens its files by path: the directory's real path, as it was resolved
        // inside the root, and the file itself never through a link.
        path = resolvedPath(location->directory.get(), path) + "/" + location->name;
        flags |= SQLite::OPEN_NOFOLLOW;
    }
    connection = std::make_unique<SQLite::Database>(path, flags, busyTimeoutMs, "");
    // A connection whose set-up failed is not kept; the next call tries again.
    Finally forget([this] { closeConnection(); });
    // A current schema is only read: a reader beside a run, or one that may not write,
    // must not need the write lock to open the database.
    if (initDatabase || !schemaIsCurrent()) {
        // Creating and upgrading are one write transaction, begun before the schema is
        // looked at again: two openers can then never both take the database as new or
        // both add a column, and nothing another run committed meanwhile is dropped.
        SQLite::Transaction transaction(*connection, SQLite::TransactionBehavior::IMMEDIATE);
        // Initializing rebuilds the schema from the scripts whatever is there; the other branch
        // adds only what is still missing under the write lock.
        if (initDatabase) {
            initializeDatabaseSchema();
        } else {
            ensureDatabaseSchema();
        }
        // If anything up to here throws, the transaction is destroyed and rolls back first, and
        // only then does the outer guard close the connection.
        transaction.commit();
    }
    forget.dismiss();
    // Cleared only after success: a failed initialization is tried again by the next call, while a
    // later reopening does not run the drop script on the new database.
    initDatabase = false;
    return *connection;
}

void PackageManager::initializeDatabaseSchema() const
{
    std::cerr << "Creating new database..." << std::endl;
    for (const char* script : {"drop-everything.sql", "package.sql", "file.sql", "dependency.sql"}) {
        executeSqlFromFile(script);
    }
}

void PackageManager::createNewDatabase() const
{
    initializeDatabaseSchema();
}

// A failing statement is reported with the whole script as its SQL. The script is read outside the
// try block, so a read error reaches the caller unchanged.
void PackageManager::executeSqlFromFile(const std::string& scriptName) const
{
    const std::string relativeName = "cvpm/sql/" + scriptName;
    const std::string text = pkgConfig.readSharedFile(relativeName);
    try {
        db().exec(text);
    } catch (const SQLite::Exception& error) {
        throwSqlError(fmt::format("Failed to execute SQL file '{}'", relativeName), error, text);
    }
}

namespace {

// One index as the queries need it.
struct IndexShape {
    const char* name;
    const char* table;
    bool unique;
    // In index order, which matters: an index over (name, package_id) does not stand in for one
    // over (package_id, name).
    std::vector<std::string> columns;
    // Run when the index is missing or has another shape; the drop first, since
    // CREATE ... IF NOT EXISTS would keep an index of that name that has another shape.
    std::vector<const char*> upgrade;
};

// The one list that both schemaIsCurrent() and ensureDatabaseSchema() go by: an entry added or
// altered here makes existing databases upgrade at their next opening. File names are unique only
// within a package, so several packages can own one file. Creating a unique index fails if the
// rows already hold duplicates, which undoes the whole upgrade.
const std::vector<IndexShape>& currentIndexes()
{
    static const std::vector<IndexShape> indexes = {
        {"i_package", "package", true, {"name"},
         {"DROP INDEX IF EXISTS i_package", "CREATE UNIQUE INDEX IF NOT EXISTS i_package ON package(name)"}},
        {"i_file_by_name", "file", false, {"name"},
         {"DROP INDEX IF EXISTS i_file_by_name", "CREATE INDEX IF NOT EXISTS i_file_by_name ON file(name)"}},
        {"i_file_by_package_name", "file", true, {"package_id", "name"},
         {"DROP INDEX IF EXISTS i_file_by_package_name",
          "CREATE UNIQUE INDEX IF NOT EXISTS i_file_by_package_name ON file(package_id, name)"}},
        {"i_file_by_package", "file", false, {"package_id"},
         {"DROP INDEX IF EXISTS i_file_by_package",
          "CREATE INDEX IF NOT EXISTS i_file_by_package ON file(package_id)"}},
        {"i_dependency_by_package_name", "dependency", true, {"package_id", "dependency_name"},
         {dependencyTableSql, "DROP INDEX IF EXISTS i_dependency_by_package_name",
          "CREATE UNIQUE INDEX IF NOT EXISTS i_dependency_by_package_name ON dependency(package_id, dependency_name)"}},
        {"i_dependency_by_name", "dependency", false, {"dependency_name"},
         {dependencyTableSql, "DROP INDEX IF EXISTS i_dependency_by_name",
          "CREATE INDEX IF NOT EXISTS i_dependency_by_name ON dependency(dependency_name)"}},
    };
    return indexes;
}

// Whether the index exists on its table, unique or not as asked, plain (no expression,
// no condition, ascending, plain collation) and over exactly these columns.
bool indexHasShape(SQLite::Database& database, const IndexShape& shape)
{
    SQLite::Statement list(database, "SELECT \"unique\", partial FROM pragma_index_list(?) WHERE name = ?");
    list.bind(1, shape.table);
    list.bind(2, shape.name);
    // No row means that no such index exists on that table; a non-zero second column means a
    // partial index, which leaves out some rows.
    if (!list.executeStep() || (list.getColumn(0).getInt() != 0) != shape.unique || list.getColumn(1).getInt() != 0) {
        return false;
    }
    // A collation other than the plain one would make names that differ equal to it.
    SQLite::Statement info(database, "SELECT name, \"desc\", coll FROM pragma_index_xinfo(?) WHERE key = 1 "
                                     "ORDER BY seqno");
    info.bind(1, shape.name);
    std::vector<std::string> columns;
    while (info.executeStep()) {
        // A key part without a name is an expression, not a plain column.
        if (info.getColumn(0).isNull() || info.getColumn(1).getInt() != 0 ||
            info.getColumn(2).getString() != "BINARY") {
            return false;
        }
        columns.push_back(info.getColumn(0).getString());
    }
    return columns == shape.columns;
}

} // namespace

namespace {

struct PackageColumns {
    bool any = false; // else there is no package table
    bool version = false;
    bool description = false;
};

PackageColumns packageColumns(SQLite::Database& database)
{
    PackageColumns found;
    SQLite::Statement columns(database, "PRAGMA table_info(package)");
    while (columns.executeStep()) {
        found.any = true;
        const std::string column = columns.getColumn(1).getString();
        found.version = found.version || column == "version";
        found.description = found.description || column == "description";
    }
    return found;
}

} // namespace

// Needs an open connection, which db() provides before calling. Only reads. The file and
// dependency tables are not checked themselves: if one is missing, its indexes are missing too. A
// newly created, empty database fails at the first test.
bool PackageManager::schemaIsCurrent() const
{
    SQLite::Database& database = *connection;
    const PackageColumns columns = packageColumns(database);
    if (!columns.version || !columns.description) {
        return false;
    }
    for (const IndexShape& index : currentIndexes()) {
        if (!indexHasShape(database, index)) {
            return false;
        }
    }
    return true;
}

// db() calls this inside its write transaction, so it looks at everything afresh: another process
// may have upgraded the database since schemaIsCurrent() ran. A table with only id and name gains
// both columns, then whichever indexes do not match.
void PackageManager::ensureDatabaseSchema() const
{
    SQLite::Database& database = db();
    const PackageColumns columns = packageColumns(database);
    if (!columns.any) {
        initializeDatabaseSchema();
        return;
    }
    // SQLite accepts a new NOT NULL column only with a non-null default; existing packages thus
    // count as version '0'.
    if (!columns.version) {
        database.exec("ALTER TABLE package ADD COLUMN version TEXT NOT NULL DEFAULT '0'");
    }
    if (!columns.description) {
        database.exec("ALTER TABLE package ADD COLUMN description TEXT DEFAULT NULL");
    }
    for (const IndexShape& index : currentIndexes()) {
        if (!indexHasShape(database, index)) {
            for (const char* statement : index.upgrade) {
                database.exec(statement);
            }
        }
    }
}

// Never returns: savePackageIntoDb() relies on that, having no return after its catch block. The
// SQL is appended only when given.
void PackageManager::throwSqlError(const std::string& message, const SQLite::Exception& error,
                                   std::string_view sql) const
{
    std::string text = fmt::format(sqlErrorTemplate, message, databaseFilePath(), error.getErrorCode(),
                                   error.getExtendedErrorCode(), error.getErrorStr(), error.what());
    if (!sql.empty()) {
        text += fmt::format("\nsql: {}", sql);
    }
    throw std::runtime_error(text);
}

// A missing or unreadable database gives the same answer as a package that is not installed:
// nullopt.
std::optional<std::string> PackageManager::installedVersion(const std::string& name) const
{
    if (!databaseFileReadable()) {
        return std::nullopt;
    }
    SQLite::Statement query(db(), "SELECT version FROM package WHERE name = ? LIMIT 1");
    query.bind(1, name);
    if (query.executeStep()) {
        return query.getColumn(0).getString();
    }
    return std::nullopt;
}

bool PackageManager::isInstall(const std::string& name) const
{
    return installedVersion(name).has_value();
}

// Returns the installed version when it makes installing `package` needless, for instance "2.0"
// when 1.5 is offered. nullopt means either not installed or installed in an older version.
std::optional<std::string> PackageManager::sameOrNewerInstalledVersion(const Package& package) const
{
    std::optional<std::string> installed = installedVersion(package.name);
    if (installed && VersionUtils::compareVersions(*installed, package.version) >= 0) {
        return installed;
    }
    return std::nullopt;
}

std::vector<std::string> PackageManager::installedPackages() const
{
    std::vector<std::string> names;
    if (!databaseFileReadable()) {
        return names;
    }
    SQLite::Statement query(db(), "SELECT name FROM package ORDER BY name");
    while (query.executeStep()) {
        names.push_back(query.getColumn(0).getString());
    }
    return names;
}

// Throws for an unknown name, unlike installedVersion(), and has no readability check first, so it
// can create the database.
int PackageManager::findPackageId(const std::string& name) const
{
    SQLite::Statement query(db(), "SELECT id FROM package WHERE name = ?");
    query.bind(1, name);
    if (!query.executeStep()) {
        throw std::runtime_error("Package not found: " + name);
    }
    return query.getColumn(0).getInt();
}

// Empty both for an unknown package and for one without files. The order is unspecified, as the
// query does not sort.
std::vector<std::string> PackageManager::findPackageFiles(const std::string& name) const
{
    SQLite::Statement query(db(), "SELECT f.name FROM file f JOIN package p ON f.package_id = p.id WHERE p.name = ?");
    query.bind(1, name);
    std::vector<std::string> files;
    while (query.executeStep()) {
        files.push_back(query.getColumn(0).getString());
    }
    return files;
}

// Goes one level only: if a needs b and b needs c, asking for c gives b but not a. Dependencies
// are stored by name, so the named package need not be installed itself.
std::vector<std::string> PackageManager::findDirectDependents(const std::string& name) const
{
    SQLite::Statement query(
        db(), "SELECT p.name FROM dependency d JOIN package p ON d.package_id = p.id WHERE d.dependency_name = ?");
    query.bind(1, name);
    std::vector<std::string> dependents;
    while (query.executeStep()) {
        dependents.push_back(query.getColumn(0).getString());
    }
    return dependents;
}

// Answers for one file name and keeps its statement between calls, so checking many files prepares
// the query once per connection. sharedFileNames() answers for a whole package at once.
bool PackageManager::hasOtherFileOwners(const std::string& fileName, int packageId) const
{
    SQLite::Database& database = db();
    if (!otherOwnersQuery) {
        otherOwnersQuery = std::make_unique<SQLite::Statement>(
            database, "SELECT 1 FROM file WHERE name = ? AND package_id != ? LIMIT 1");
    }
    SQLite::Statement& query = *otherOwnersQuery;
    // A stepped statement holds its read transaction open until it is reset.
    struct ResetOnExit {
        SQLite::Statement& statement;
        ~ResetOnExit()
        {
            // reset() can report the error of the failed step again; an exception leaving this
            // destructor would end the process.
            try {
                statement.reset();
            } catch (...) {
            }
        }
    } resetOnExit{query};
    // SQLite refuses to bind values to a statement that has been stepped and not reset.
    query.reset();
    query.bind(1, fileName);
    query.bind(2, packageId);
    return query.executeStep();
}

// If package 1 owns a and b and package 2 owns b, the result for package 1 is just b.
std::unordered_set<std::string> PackageManager::sharedFileNames(int packageId) const
{
    SQLite::Statement query(db(), "SELECT DISTINCT f.name FROM file f WHERE f.package_id = ? AND EXISTS "
                                  "(SELECT 1 FROM file o WHERE o.name = f.name AND o.package_id != f.package_id)");
    query.bind(1, packageId);
    std::unordered_set<std::string> names;
    while (query.executeStep()) {
        names.insert(query.getColumn(0).getString());
    }
    return names;
}

// Returns the new row's id for the file and dependency rows. i_package makes names unique, so a
// package that is still recorded must have its rows removed first, or the insert fails.
int PackageManager::savePackageIntoDb(const Package& package)
{
    try {
        SQLite::Statement insert(db(), insertPackageSql);
        insert.bind(1, package.name);
        insert.bind(2, package.version);
        insert.bind(3, package.description);
        insert.exec();
        // SQLite keeps the last row id per connection, so inserts by other processes do not
        // disturb it.
        return static_cast<int>(db().getLastInsertRowid());
    } catch (const SQLite::Exception& error) {
        throwSqlError(fmt::format("Failed to save package '{}' into package database", package.name), error,
                      insertPackageSql);
    }
}

// Inserts one (package id, name) row per name with a single statement, prepared at the first name;
// an empty list does not touch the database. `messageTemplate` takes the name, then the id, and is
// checked only when formatted, hence fmt::runtime.
void PackageManager::saveNamesIntoDb(int packageId, const std::vector<std::string>& names, const std::string& sql,
                                     const char* messageTemplate)
{
    std::optional<SQLite::Statement> insert;
    for (const std::string& name : names) {
        try {
            if (insert) {
                insert->reset();
            } else {
                insert.emplace(db(), sql);
            }
            insert->bind(1, packageId);
            insert->bind(2, name);
            insert->exec();
        } catch (const SQLite::Exception& error) {
            throwSqlError(fmt::format(fmt::runtime(messageTemplate), name, packageId), error, sql);
        }
    }
}

void PackageManager::saveFilesIntoDb(int packageId, const std::vector<std::string>& fileNames)
{
    saveNamesIntoDb(packageId, fileNames, insertFileSql,
                    "Failed to save file '{}' for package id {} into package database");
}

void PackageManager::saveDependenciesIntoDb(int packageId, const std::vector<std::string>& dependencyNames)
{
    saveNamesIntoDb(packageId, dependencyNames, insertDependencySql,
                    "Failed to save dependency '{}' for package id {} into package database");
}

// Records package, files and dependencies together or not at all: an exception leaves the
// transaction uncommitted and it rolls back. The package row comes first because the others need
// its id.
void PackageManager::saveIntoDb(const Package& package, const std::vector<std::string>& fileNames)
{
    // As an argument, db() finishes before this transaction begins; that matters because opening
    // may run a transaction of its own and SQLite does not nest them.
    SQLite::Transaction transaction(db());
    const int packageId = savePackageIntoDb(package);
    saveFilesIntoDb(packageId, fileNames);
    saveDependenciesIntoDb(packageId, package.depends);
    transaction.commit();
}

// Starts no transaction, so a caller can combine it with other changes in its own. Rows that refer
// to the package go before the package row, so no reference is left dangling between the
// statements.
void PackageManager::removePackageRowsFromDb(int packageId)
{
    SQLite::Database& database = db();
    const std::string id = std::to_string(packageId);
    database.exec("DELETE FROM file WHERE package_id = " + id);
    database.exec("DELETE FROM dependency WHERE package_id = " + id);
    database.exec("DELETE FROM package WHERE id = " + id);
}

// The three deletions take effect together. An id without rows deletes nothing and is no error.
void PackageManager::removePackageFromDb(int packageId)
{
    SQLite::Transaction transaction(db());
    removePackageRowsFromDb(packageId);
    transaction.commit();
}

} // namespace Corvane::Linux
