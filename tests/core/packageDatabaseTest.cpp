/*
 * PackageManager works here on real SQLite files in a scratch directory, which shows how it
 * creates, upgrades, queries and locates its package database. Constructing a manager does not
 * open the database; the first call that needs it does, and the schema scripts from the share
 * directory run then. Outcomes are read through the manager's own queries and also past it, with
 * schemaObjects, columnsOf and databaseRows. Failure tests mostly compare the complete message,
 * which sqlError builds for the fixture's own path. The parameterized suites cover a set-up that
 * fails and is retried, and links among the database's parent directories.
 */
#include "core/PackageManager.h"

#include "tests/common/testSupport.h"
#include "core/workingDirectory.h"
#include "tests/common/installedState.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <set>

namespace fs = std::filesystem;
using Corvane::Linux::Package;
using Corvane::Linux::PackageManager;
using Corvane::Linux::PkgConfig;
using namespace Corvane::Test;

namespace {

// Fields without a parameter keep their defaults, apart from os, which is the same for all test
// packages.
Package makePackage(const std::string& name, const std::string& version, std::vector<std::string> depends = {},
                    const std::string& description = "")
{
    Package package;
    package.os = "base";
    package.name = name;
    package.version = version;
    package.description = description;
    package.depends = std::move(depends);
    return package;
}

// Returns entries such as "table package". The filter leaves out objects SQLite makes for itself,
// for example the automatic indexes behind UNIQUE constraints, so only what the scripts or the
// upgrade created is compared.
std::set<std::string> schemaObjects(const fs::path& database)
{
    // A read-only opening fails on a missing file instead of creating it, so looking at the schema
    // cannot produce a database.
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
    std::set<std::string> objects;
    while (query.executeStep()) {
        objects.insert(query.getColumn(0).getString());
    }
    return objects;
}

std::vector<std::string> columnsOf(const fs::path& database, const std::string& table)
{
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT name FROM pragma_table_info(?)");
    query.bind(1, table);
    std::vector<std::string> columns;
    while (query.executeStep()) {
        columns.push_back(query.getColumn(0).getString());
    }
    return columns;
}

// Tests compare with this set for equality, so a table or index added to the schema needs an entry
// here as well. A new database and an upgraded one must both arrive at it.
const std::set<std::string> fullSchema = {
    "table package",
    "table file",
    "table dependency",
    "index i_package",
    "index i_file_by_name",
    "index i_file_by_package_name",
    "index i_file_by_package",
    "index i_dependency_by_package_name",
    "index i_dependency_by_name",
};

class PackageDatabaseTest : public ::testing::Test {
public:
    // Declared before dbPath, whose initializer uses it; members are initialized in declaration
    // order.
    ScratchDir scratch{"cvpm-db-test-"};
    // None of these parent directories exists at first, so a test can tell whether the manager
    // made them.
    fs::path dbPath = scratch / "var/lib/cvpm/packages.db";

    // The default share directory holds the delivered scripts. Tests that break or omit a script
    // pass a directory of their own.
    PkgConfig config(const std::string& shareDir = CORVANE_TEST_SHARE_DIR) const
    {
        PkgConfig c;
        c.database = dbPath.string();
        c.shareDir = shareDir;
        // A loopback address keeps a stray download attempt on this machine.
        c.pkgRepoUrl = "http://127.0.0.1:9/repo";
        c.pkgRepoCachePath = (scratch / "cache").string();
        return c;
    }

    // Builds the full report of a failed statement. The extended code carries the primary one in
    // its low byte: 2067 is 8 * 256 + 19, a UNIQUE violation within the constraint error 19. The
    // path is dbPath, so this does not fit a manager with another database or a prefix.
    std::string sqlError(const std::string& message, int code, int extended, const std::string& errorString,
                         const std::string& sqliteMessage, const std::string& sql) const
    {
        return message + "\ndatabase: '" + dbPath.string() + "'\nsqlite error code: " + std::to_string(code) +
               "\nsqlite extended error code: " + std::to_string(extended) + "\nsqlite error string: " + errorString +
               "\nsqlite message: " + sqliteMessage + "\nsql: " + sql;
    }
};

TEST_F(PackageDatabaseTest, QueriesOnAMissingDatabaseCreateNothing)
{
    StderrCapture err;
    PackageManager manager(config(), false);
    // A missing database counts as one with nothing installed; these queries neither fail nor
    // create it.
    EXPECT_TRUE(manager.installedPackages().empty());
    EXPECT_FALSE(manager.isInstall("zlib"));
    EXPECT_EQ(manager.installedVersion("zlib"), std::nullopt);
    EXPECT_EQ(manager.sameOrNewerInstalledVersion(makePackage("zlib", "1.0")), std::nullopt);
    // Checks the topmost parent, so a directory made on the way to the database would show too.
    EXPECT_FALSE(fs::exists(scratch / "var"));
    EXPECT_EQ(err.text(), "");
}

TEST_F(PackageDatabaseTest, FirstOpeningCreatesParentsAndTheWholeSchema)
{
    StderrCapture err;
    PackageManager manager(config(), false);
    try {
        // Unlike the queries of the test above, this one creates the database, and then throws
        // because the new database has no such package.
        manager.findPackageId("nothing");
        ADD_FAILURE() << "found a package in a new database";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Package not found: nothing");
    }
    EXPECT_EQ(err.text(), "Creating new database...\n");
    EXPECT_EQ(schemaObjects(dbPath), fullSchema);
    EXPECT_EQ(columnsOf(dbPath, "package"), (std::vector<std::string>{"id", "name", "version", "description"}));
    EXPECT_EQ(columnsOf(dbPath, "dependency"), (std::vector<std::string>{"id", "dependency_name", "package_id"}));
    // The file table's columns are compared as a set, so their order is left open, while those of
    // package and dependency are fixed.
    const auto fileColumns = columnsOf(dbPath, "file");
    EXPECT_EQ(std::set<std::string>(fileColumns.begin(), fileColumns.end()),
              (std::set<std::string>{"package_id", "name"}));
}

TEST_F(PackageDatabaseTest, SavedRowsAreFoundByEveryQuery)
{
    StderrCapture err;
    PackageManager manager(config(), false);
    // Apostrophes and spaces in names and paths would break a statement that had its values pasted
    // into the text.
    manager.saveIntoDb(makePackage("it's mine", "1.0", {"zlib", "libc"}), {"usr/bin/it's", "usr/lib/a b.so"});
    manager.saveIntoDb(makePackage("other", "2.0", {"it's mine"}, "Other's text"), {"usr/lib/a b.so"});

    const int mine = manager.findPackageId("it's mine");
    const int other = manager.findPackageId("other");
    EXPECT_NE(mine, other);
    EXPECT_EQ(manager.installedVersion("it's mine"), "1.0");
    EXPECT_TRUE(manager.isInstall("other"));
    // The start of a recorded name is not a match.
    EXPECT_FALSE(manager.isInstall("it"));
    EXPECT_EQ(manager.installedPackages(), (std::vector<std::string>{"it's mine", "other"}));
    const auto files = manager.findPackageFiles("it's mine");
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
              (std::set<std::string>{"usr/bin/it's", "usr/lib/a b.so"}));
    EXPECT_EQ(manager.findDirectDependents("it's mine"), std::vector<std::string>{"other"});
    EXPECT_TRUE(manager.findDirectDependents("other").empty());
    // A dependency need not be installed to be recorded.
    EXPECT_EQ(manager.findDirectDependents("zlib"), std::vector<std::string>{"it's mine"});

    // Each row asks whether a package other than the given id owns the file. "usr/bin/it's"
    // belongs to mine alone, so the answer is false for mine and true for other. A directory, or a
    // path that is just the beginning of a recorded one, has no owner.
    const std::vector<std::tuple<std::string, int, bool>> owners = {
        {"usr/lib/a b.so", mine, true},  {"usr/lib/a b.so", other, true}, {"usr/bin/it's", mine, false},
        {"usr/bin/it's", other, true},   {"usr/bin", other, false},       {"usr/lib/a", other, false},
    };
    for (const auto& [file, id, expected] : owners) {
        EXPECT_EQ(manager.hasOtherFileOwners(file, id), expected) << file << " " << id;
    }

    // An empty description is stored as an empty text, not as NULL.
    const std::vector<std::string> rows = databaseRows(dbPath);
    // The fields are id, name, version and description, so an empty description leaves a bare bar
    // at the end.
    EXPECT_EQ(rows.front(), fmt::format("package|{}|it's mine|1.0|", mine));
    EXPECT_EQ(rows.at(1), fmt::format("package|{}|other|2.0|Other's text", other));
}

TEST_F(PackageDatabaseTest, SameOrNewerInstalledVersionComparesWithTheInstalledOne)
{
    StderrCapture err;
    PackageManager manager(config(), false);
    manager.saveIntoDb(makePackage("tool", "1.10"), {});
    // The installed version comes back when it is the same or newer. Parts compare as numbers: 9
    // is below 10 although it sorts after it as text, and 010 equals 10. A missing part counts as
    // zero, and 1.10a ranks above 1.10, so it gives no result.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"1.9", "1.10"}, {"1.10.0", "1.10"}, {"1.010", "1.10"}, {"1.11", std::nullopt}, {"1.10a", std::nullopt},
    };
    for (const auto& [version, expected] : cases) {
        EXPECT_EQ(manager.sameOrNewerInstalledVersion(makePackage("tool", version)), expected) << version;
    }
    EXPECT_EQ(manager.sameOrNewerInstalledVersion(makePackage("absent", "1")), std::nullopt);
}

TEST_F(PackageDatabaseTest, SaveFailuresReportTheStatementAndRollBack)
{
    struct Case {
        std::string name;
        Package package;
        std::string expected;
    };
    // The first case fails late, on the third dependency, when the row of package 2 is already
    // inserted, so the rollback has something to take back. The second fails on its very first
    // insert. Id 1 belongs to base, saved before the loop.
    const std::vector<Case> cases = {
        {"dependency named twice", makePackage("dup", "1", {"a", "b", "a"}),
         sqlError("Failed to save dependency 'a' for package id 2 into package database", 19, 2067,
                  "constraint failed", "UNIQUE constraint failed: dependency.package_id, dependency.dependency_name",
                  "insert into dependency(package_id, dependency_name) values(?, ?)")},
        {"package already recorded", makePackage("base", "2"),
         sqlError("Failed to save package 'base' into package database", 19, 2067, "constraint failed",
                  "UNIQUE constraint failed: package.name", "insert into package(name, version, description) values(?, ?, ?)")},
    };
    StderrCapture err;
    PackageManager manager(config(), false);
    manager.saveIntoDb(makePackage("base", "1", {"x"}), {"etc/base"});
    const auto before = databaseRows(dbPath);
    // Both cases use the same manager, so a transaction left open by the first failure would
    // disturb the second.
    for (const auto& c : cases) {
        try {
            manager.saveIntoDb(c.package, {"usr/a", "usr/b"});
            ADD_FAILURE() << c.name << ": saved";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.expected) << c.name;
        }
        EXPECT_EQ(databaseRows(dbPath), before) << c.name;
    }
}

TEST_F(PackageDatabaseTest, FileNamedTwiceInOnePackageFailsWithTheFileReport)
{
    StderrCapture err;
    PackageManager manager(config(), false);
    try {
        // The second "usr/x" breaks the uniqueness of package id and name together; the same path
        // in two different packages is allowed, as other tests save it.
        manager.saveIntoDb(makePackage("p", "1"), {"usr/x", "usr/x"});
        ADD_FAILURE() << "saved";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), sqlError("Failed to save file 'usr/x' for package id 1 into package database", 19,
                                         2067, "constraint failed",
                                         "UNIQUE constraint failed: file.package_id, file.name",
                                         "insert into file(package_id, name) values(?, ?)"));
    }
    // The package row and the first file row have to be gone too.
    EXPECT_TRUE(databaseRows(dbPath).empty());
}

TEST_F(PackageDatabaseTest, RemovingAPackageDeletesOnlyItsRows)
{
    StderrCapture err;
    PackageManager manager(config(), false);
    // Both packages record the file "shared" and the dependency c, so a removal by name instead of
    // package id would also hit the rows of b.
    manager.saveIntoDb(makePackage("a", "1", {"c"}), {"shared", "only-a"});
    manager.saveIntoDb(makePackage("b", "1", {"c"}), {"shared"});
    manager.removePackageFromDb(manager.findPackageId("a"));
    // The remaining package keeps its id 2; rows are not renumbered.
    EXPECT_EQ(databaseRows(dbPath),
              (std::vector<std::string>{"package|2|b|1|", "file|2|shared", "dependency|2|c"}));
}

TEST_F(PackageDatabaseTest, InitDatabaseEmptiesAnExistingDatabaseAtFirstUse)
{
    StderrCapture err;
    {
        PackageManager manager(config(), false);
        manager.saveIntoDb(makePackage("a", "1"), {"f"});
    }
    PackageManager manager(config(), true);
    // Even a plain query triggers the emptying when the flag is set.
    EXPECT_TRUE(manager.installedPackages().empty());
    // One line stems from the first manager's new file and the other from the second manager's
    // emptying.
    EXPECT_EQ(err.text(), "Creating new database...\nCreating new database...\n");
    EXPECT_EQ(schemaObjects(dbPath), fullSchema);
}

TEST_F(PackageDatabaseTest, OlderSchemaIsUpgradedInPlace)
{
    fs::create_directories(dbPath.parent_path());
    {
        SQLite::Database db(dbPath.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // This layout lacks the version and description columns, the dependency table and the
        // indexes, and it holds one row that has to survive.
        db.exec("CREATE TABLE package (id integer primary key, name text);"
                "CREATE TABLE file (package_id integer, name text);"
                "INSERT INTO package(name) VALUES('old');"
                "INSERT INTO file(package_id, name) VALUES(1, 'usr/old')");
    }
    StderrCapture err;
    PackageManager manager(config(), false);
    // A row from before the version column existed reports version "0".
    EXPECT_EQ(manager.installedVersion("old"), "0");
    EXPECT_EQ(manager.findPackageFiles("old"), std::vector<std::string>{"usr/old"});
    // No message appears, since an upgrade is not a creation and must keep the rows.
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(schemaObjects(dbPath), fullSchema);
    EXPECT_EQ(columnsOf(dbPath, "package"), (std::vector<std::string>{"id", "name", "version", "description"}));
    // Saving uses the added columns and the added table, so it shows that the upgraded schema can
    // be written and not just listed.
    manager.saveIntoDb(makePackage("new", "2", {"old"}, "described"), {"usr/new"});
    EXPECT_EQ(manager.findDirectDependents("old"), std::vector<std::string>{"new"});
}

TEST_F(PackageDatabaseTest, FileWithoutPackageTableIsCreatedAfresh)
{
    // SQLite accepts a zero-length file as an empty database, so it is the absent package table,
    // not a missing file, that leads to the creation.
    writeFile(dbPath, "");
    StderrCapture err;
    PackageManager manager(config(), false);
    EXPECT_TRUE(manager.installedPackages().empty());
    EXPECT_EQ(err.text(), "Creating new database...\n");
    EXPECT_EQ(schemaObjects(dbPath), fullSchema);
}

TEST_F(PackageDatabaseTest, FailingScriptIsReportedWithItsWholeText)
{
    // The delivered scripts, with file.sql replaced by one that does not parse.
    const fs::path shareDir = scratch / "broken-share";
    // The recursive copy below makes its target directory but not that directory's parent, so the
    // parent is made first.
    fs::create_directories(shareDir / "cvpm");
    fs::copy(fs::path(CORVANE_TEST_SHARE_DIR) / "cvpm/sql", shareDir / "cvpm/sql", fs::copy_options::recursive);
    fs::copy_file(fs::path(CORE_INSTALL_TEST_DATA_DIR) / "broken-file.sql", shareDir / "cvpm/sql/file.sql",
                  fs::copy_options::overwrite_existing);
    const std::string share = shareDir.string();
    // The report quotes the script in full, so the expected text is read from the copy that is
    // executed.
    const std::string script = readFile(share + "/cvpm/sql/file.sql");
    StderrCapture err;
    PackageManager manager(config(share), false);
    try {
        manager.findPackageId("x");
        ADD_FAILURE() << "broken schema accepted";
    } catch (const std::runtime_error& error) {
        // Both codes are 1 because SQLite has no finer extended code for a syntax error.
        EXPECT_EQ(error.what(), sqlError("Failed to execute SQL file 'cvpm/sql/file.sql'", 1, 1, "SQL logic error",
                                         "near \",\": syntax error", script));
    }
    // The message is printed before the scripts run, so it appears although the creation fails.
    EXPECT_EQ(err.text(), "Creating new database...\n");
}

// A connection whose set-up failed is not kept: the next call tries again, a database
// that was being created afresh is created afresh again, and a failed upgrade is
// upgraded again (never wiped).
struct SetUpRetryCase {
    std::string name;
    bool initDatabase;
    // The database before the first opening.
    std::function<void(PackageDatabaseTest& test)> prepare;
    // Otherwise the database lacks its file table, which the upgrade indexes.
    bool brokenScript;
    // What is installed once the cause of the failure is removed; a wiped database has nothing
    // left.
    std::vector<std::string> packagesAfterRepair;
    // How often the creation message must appear over both failed attempts and the successful one.
    int creations;
};

void PrintTo(const SetUpRetryCase& c, std::ostream* out)
{
    *out << c.name;
}

class SchemaSetUpRetryTest : public PackageDatabaseTest, public ::testing::WithParamInterface<SetUpRetryCase> {};

TEST_P(SchemaSetUpRetryTest, FailedSetUpKeepsNoConnectionAndIsTriedAgain)
{
    const SetUpRetryCase& c = GetParam();
    // A copy of the delivered scripts, as the test breaks a script here and repairs it later while
    // the manager keeps the same path.
    const fs::path shareDir = scratch / "share";
    fs::create_directories(shareDir / "cvpm");
    fs::copy(fs::path(CORVANE_TEST_SHARE_DIR) / "cvpm/sql", shareDir / "cvpm/sql", fs::copy_options::recursive);
    c.prepare(*this);
    if (c.brokenScript) {
        fs::copy_file(fs::path(CORE_INSTALL_TEST_DATA_DIR) / "broken-file.sql", shareDir / "cvpm/sql/file.sql",
                      fs::copy_options::overwrite_existing);
    }

    // Capturing starts after prepare, so output from preparing the database does not count towards
    // the creations.
    StderrCapture err;
    PackageManager manager(config(shareDir.string()), c.initDatabase);
    // Two attempts are needed: if the first left a half set-up connection behind, the second would
    // use it and not fail in the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (c.brokenScript) {
            EXPECT_THROW(manager.findPackageFiles("x"), std::runtime_error) << attempt;
        } else {
            EXPECT_THROW(manager.findPackageFiles("x"), SQLite::Exception) << attempt;
        }
    }

    // The cause is removed from outside while the manager stays the same object, so its next call
    // has to open and set up the database anew.
    if (c.brokenScript) {
        fs::copy_file(fs::path(CORVANE_TEST_SHARE_DIR) / "cvpm/sql/file.sql", shareDir / "cvpm/sql/file.sql",
                      fs::copy_options::overwrite_existing);
    } else {
        SQLite::Database db(dbPath.string(), SQLite::OPEN_READWRITE);
        // The table is made without its index, which the repeated upgrade adds; the schema check
        // below depends on that.
        db.exec("CREATE TABLE file (package_id integer, name text)");
    }
    EXPECT_TRUE(manager.findPackageFiles("x").empty());
    EXPECT_EQ(manager.installedPackages(), c.packagesAfterRepair);
    EXPECT_EQ(schemaObjects(dbPath), fullSchema);
    // For example, two failed creations and one that succeeds give three lines, while a failed
    // upgrade that is repeated gives none.
    std::string creations;
    for (int i = 0; i < c.creations; ++i) {
        creations += "Creating new database...\n";
    }
    EXPECT_EQ(err.text(), creations);
}

// In the second row the wish to empty the database has to outlast the failures: if the first
// failed attempt used it up, later attempts would print no creation message. The third row has a
// package table with all its columns but no file table, so the database is upgraded, not created,
// and its row "old" must survive.
INSTANTIATE_TEST_SUITE_P(
    Cases, SchemaSetUpRetryTest,
    ::testing::Values(SetUpRetryCase{"newDatabase", false, [](PackageDatabaseTest&) {}, true, {}, 3},
                      SetUpRetryCase{"initDatabaseOverRows", true,
                                     [](PackageDatabaseTest& test) {
                                         // Swallows the creation message of this preparing
                                         // manager, which is gone before the test starts its own
                                         // capture.
                                         StderrCapture quiet;
                                         PackageManager m(test.config(), false);
                                         m.saveIntoDb(makePackage("old", "1"), {"usr/old"});
                                     },
                                     true, {}, 3},
                      SetUpRetryCase{"failedUpgrade", false,
                                     [](PackageDatabaseTest& test) {
                                         fs::create_directories(test.dbPath.parent_path());
                                         SQLite::Database db(test.dbPath.string(),
                                                             SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
                                         db.exec("CREATE TABLE package (id integer primary key, name text, "
                                                 "version text, description text);"
                                                 "INSERT INTO package(name, version) VALUES('old', '1')");
                                     },
                                     false, {"old"}, 0}),
    [](const auto& row) { return row.param.name; });

TEST_F(PackageDatabaseTest, MissingScriptNamesItsPath)
{
    StderrCapture err;
    PackageManager manager(config((scratch / "no-share").string()), false);
    try {
        manager.findPackageId("x");
        ADD_FAILURE() << "opened without scripts";
    } catch (const std::runtime_error& error) {
        // The report names drop-everything.sql because a creation begins with that script, before
        // it makes any table.
        EXPECT_EQ(error.what(), "Could not open file: " + (scratch / "no-share").string() +
                                    "/cvpm/sql/drop-everything.sql");
    }
}

TEST_F(PackageDatabaseTest, DatabasePathFollowsTheInstallPrefix)
{
    fs::create_directories(scratch / "work");
    // Relative paths resolve against the working directory, so it is set to a known place that the
    // expected values can name.
    const Corvane::WorkingDirectoryGuard cwd(scratch / "work");
    struct Case {
        std::string configured;
        std::optional<std::string> prefix;
        std::string expected;
    };
    const std::string work = (scratch / "work").string();
    // A prefix goes in front of an absolute database path, a trailing slash on it does not double
    // the separator, and a relative prefix is first made absolute: "rel/root" becomes a directory
    // below work.
    const std::vector<Case> cases = {
        {"/var/lib/p.db", std::nullopt, "/var/lib/p.db"},
        {"/var/lib/p.db", "/srv/root", "/srv/root/var/lib/p.db"},
        {"/var/lib/p.db", "/srv/root/", "/srv/root/var/lib/p.db"},
        {"/var/lib/p.db", "rel/root", work + "/rel/root/var/lib/p.db"},
        // Relative database paths are not re-rooted; they stay where the manager was made.
        {"p.db", std::nullopt, work + "/p.db"},
        {"p.db", "/srv/root", work + "/p.db"},
    };
    for (const auto& c : cases) {
        PkgConfig cfg = config();
        cfg.database = c.configured;
        PackageManager manager(cfg, false);
        if (c.prefix) {
            manager.setInstallPrefix(*c.prefix);
        }
        EXPECT_EQ(manager.databaseFilePath(), c.expected) << c.configured << " " << c.prefix.value_or("-");
    }
}

TEST_F(PackageDatabaseTest, SettingAPrefixReopensTheDatabaseThere)
{
    PkgConfig cfg = config();
    cfg.database = "/var/lib/cvpm/packages.db";
    StderrCapture err;
    PackageManager manager(cfg, false);
    manager.setInstallPrefix((scratch / "first").string());
    manager.saveIntoDb(makePackage("in-first", "1"), {});
    manager.setInstallPrefix((scratch / "second").string());
    // The package saved below the first prefix is not seen, so the earlier connection is no longer
    // used.
    EXPECT_TRUE(manager.installedPackages().empty());
    manager.saveIntoDb(makePackage("in-second", "1"), {});
    // Both rows have id 1, which shows two separate databases, each counting from its own start.
    EXPECT_EQ(databaseRows(scratch / "first/var/lib/cvpm/packages.db"), std::vector<std::string>{"package|1|in-first|1|"});
    EXPECT_EQ(databaseRows(scratch / "second/var/lib/cvpm/packages.db"),
              std::vector<std::string>{"package|1|in-second|1|"});
    try {
        manager.saveIntoDb(makePackage("in-second", "2"), {});
        ADD_FAILURE() << "saved twice";
    } catch (const std::runtime_error& error) {
        // sqlError would name the fixture's dbPath, so just the line with the path below the
        // second prefix is looked for.
        EXPECT_NE(std::string(error.what()).find("\ndatabase: '" + (scratch / "second").string() +
                                                 "/var/lib/cvpm/packages.db'\n"),
                  std::string::npos)
            << error.what();
    }
}

// A link among the database's parent directories below a prefix is followed as if the
// prefix were the root: the database, its journal and its lock stay below the prefix.
struct LinkedParentCase {
    std::string name;
    // The target text of root/var/lib, given the canary outside the prefix.
    std::function<std::string(const fs::path& canary)> target;
    // Where the database directory then is below the root.
    std::function<fs::path(const fs::path& canary)> resolved;
    // Otherwise the link's target is missing inside the root until the opening makes it.
    bool targetExists;
};

void PrintTo(const LinkedParentCase& c, std::ostream* out)
{
    *out << c.name;
}

class DatabaseBelowPrefixTest : public PackageDatabaseTest, public ::testing::WithParamInterface<LinkedParentCase> {};

TEST_P(DatabaseBelowPrefixTest, StaysBelowThePrefixWhenAParentIsALink)
{
    const LinkedParentCase& c = GetParam();
    const fs::path root = scratch / "root";
    const fs::path canary = scratch / "canary";
    // The canary stands for files outside the prefix. A link followed in the ordinary way would
    // put the database there and change its snapshot.
    writeFile(canary / "own", "the canary's own");
    const auto canaryBefore = snapshotTree(canary);
    fs::create_directories(root / "var");
    fs::create_symlink(c.target(canary), root / "var/lib");
    // resolved has to return a relative path: joining root with an absolute one would discard root
    // and yield the outside path.
    const fs::path resolved = root / c.resolved(canary);
    // When the target is not made here, opening or locking the database has to create it inside
    // the root.
    if (c.targetExists) {
        fs::create_directories(resolved);
    }

    PkgConfig cfg = config();
    cfg.database = "/var/lib/cvpm/packages.db";
    StderrCapture err;
    PackageManager manager(cfg, false);
    manager.setInstallPrefix(root.string());
    // The reported path still contains the link; just the place that is really opened is resolved.
    EXPECT_EQ(manager.databaseFilePath(), (root / "var/lib/cvpm/packages.db").string());
    manager.lockDatabase();
    manager.saveIntoDb(makePackage("p", "1"), {"usr/p"});
    EXPECT_EQ(manager.installedPackages(), std::vector<std::string>{"p"});
    // Reading the rows through the resolved directory shows where the file really lies.
    EXPECT_EQ(databaseRows(resolved / "cvpm/packages.db"), (std::vector<std::string>{"package|1|p|1|", "file|1|usr/p"}));
    EXPECT_TRUE(fs::exists(resolved / "cvpm/packages.db.lock"));
    EXPECT_EQ(snapshotTree(canary), canaryBefore);
}

// The link lies in root/var, so "../../canary" normally leads to the canary beside root. With root
// taken as the top, the second ".." has nowhere to go and the result is root/canary. An absolute
// target is likewise taken from root, so its whole path is repeated below it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DatabaseBelowPrefixTest,
    ::testing::Values(
        LinkedParentCase{"absoluteLink", [](const fs::path& canary) { return canary.string(); },
                         [](const fs::path& canary) { return canary.relative_path(); }, true},
        LinkedParentCase{"relativeLinkOutOfThePrefix", [](const fs::path&) { return std::string("../../canary"); },
                         [](const fs::path&) { return fs::path("canary"); }, true},
        LinkedParentCase{"absoluteLinkToNothingInside", [](const fs::path& canary) { return canary.string(); },
                         [](const fs::path& canary) { return canary.relative_path(); }, false},
        LinkedParentCase{"relativeLinkToNothingInside", [](const fs::path&) { return std::string("../../canary"); },
                         [](const fs::path&) { return fs::path("canary"); }, false}),
    [](const auto& row) { return row.param.name; });

TEST_F(PackageDatabaseTest, RelativeDatabaseStaysWhereTheManagerWasMade)
{
    PkgConfig cfg = config();
    cfg.database = "rel/packages.db";
    StderrCapture err;
    // An optional lets the manager be made inside the block and outlive the guard that sets the
    // working directory there.
    std::optional<PackageManager> manager;
    {
        fs::create_directories(scratch / "made-here");
        const Corvane::WorkingDirectoryGuard cwd(scratch / "made-here");
        manager.emplace(cfg, false);
    }
    fs::create_directories(scratch / "elsewhere");
    const Corvane::WorkingDirectoryGuard elsewhere(scratch / "elsewhere");
    // This is the first call that opens the database, and it happens in another working directory,
    // so the path must have been fixed at construction.
    manager->saveIntoDb(makePackage("p", "1"), {});
    EXPECT_EQ(databaseRows(scratch / "made-here/rel/packages.db"), std::vector<std::string>{"package|1|p|1|"});
    EXPECT_FALSE(fs::exists(scratch / "elsewhere/rel"));
}

} // namespace
