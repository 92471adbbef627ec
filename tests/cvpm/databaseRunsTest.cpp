// The package database beside other processes, and installations out of the common:
// readers beside a run, readers that may not write, databases of earlier builds, a
// very deep chain of dependents, directories that a failed install changed, mount
// points, links to directories. Real cvpm processes, real mounts, as root.
#include "tests/common/installedState.h"
#include "tests/common/process.h"
#include "tests/common/testSupport.h"
#include "tests/cvpm/cvpmTestSupport.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Corvane::Test::Process;
using Corvane::Test::ProcessOptions;
using Corvane::Test::ScratchDir;
using Corvane::Test::contains;
using Corvane::Test::databaseRows;
using Corvane::Test::readFile;
using Corvane::Test::runProcess;
using Corvane::Test::snapshotTree;
using Corvane::Test::writeFile;
using namespace Corvane::Test::Cvpm;

namespace {

// The path as the configuration names it, without the prefix; the file itself lies below the root,
// where databaseFile() finds it.
const std::string database = "/var/lib/cvpm/packages.db";

// Gives each test a scratch directory with a configuration and a root that does not exist until
// something is installed or written there. cvpm() only prepares a run, for tests that handle the
// process themselves, while cvpmNow() also waits for its end.
class cvpmDatabase : public testing::Test {
protected:
    void SetUp() override
    {
        // Readable by every user down to the database, as /var/lib is.
        fs::permissions(work.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        // The installs in these tests name their archive with --file, so the repository URL only
        // completes the configuration.
        writePkgYml(configDir, database, "http://127.0.0.1:9/repo", (work / "cache").string());
    }

    ProcessOptions cvpm(std::vector<std::string> args, const CvpmOptions& options = {}) const
    {
        // The options go in front of the command word: {"list"} becomes --config, the directory,
        // --prefix, the root, list.
        args.insert(args.begin(), {"--config", configDir.string(), "--prefix", root.string()});
        return cvpmProcessOptions(args, options);
    }

    CvpmRun cvpmNow(std::vector<std::string> args, const CvpmOptions& options = {}) const
    {
        return cvpmRunOf(Corvane::Test::runProcess(cvpm(std::move(args), options)));
    }

    fs::path archive(const SamplePackage& sample) const
    {
        const fs::path path = work / "archives" / (sample.name + "-" + sample.version + ".cvpm.tar.bz2");
        packArchive(sample, path);
        return path;
    }

    void installNow(const SamplePackage& sample) const
    {
        const CvpmRun run = cvpmNow({"install", "--file", archive(sample).string()});
        // A failed ASSERT leaves only this helper; the calling test goes on, with the failure
        // recorded.
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }

    // Joined as text on purpose: database starts with a slash, so root / database would drop the
    // root and name the machine's own file.
    fs::path databaseFile() const { return root.string() + database; }

    // Must stay the first member, since configDir and root are initialised from it, in the order
    // of declaration.
    ScratchDir work{"cvpm-db-"};
    fs::path configDir = work / "config";
    fs::path root = work / "root";
};

// Its only file lies below etc, so whatever a test finds below usr comes from another package.
const SamplePackage seed{"seed", "1.0", {}, {{"etc/seed.conf", "seed\n"}}};

// Makes a package of small files named f0000, f0001 and so on. A higher count makes the install
// and the uninstall last longer, which gives the lists more time to fall into them.
SamplePackage manyFiles(const std::string& name, int count)
{
    SamplePackage sample{name, "1.0", {}, {}};
    char path[64];
    for (int i = 0; i < count; ++i) {
        std::snprintf(path, sizeof path, "usr/share/%s/f%04d", name.c_str(), i);
        sample.files[path] = "file " + std::to_string(i) + "\n";
    }
    return sample;
}

// ---------------------------------------------------------------------------------
// Readers beside a run.

// Lists in a few parallel loops until the run ends; every list must succeed and show
// the state before or after the run.
void listBeside(Process& run, const std::function<ProcessOptions()>& list, const std::set<std::string>& allowed)
{
    constexpr int loops = 4;
    int rounds = 0;
    // Goes on until a round has started after the run was seen to end, and for three rounds at
    // least. A run that is over at once still gets rounds 0, 1 and 2.
    for (bool ended = false; !ended || rounds < 3; ++rounds) {
        // Asked before the readers start, so the last round lists a state that the run no longer
        // changes.
        ended = !run.running();
        std::vector<std::unique_ptr<Process>> readers;
        for (int i = 0; i < loops; ++i) {
            // All readers of a round are started before the first is waited for, so they overlap
            // one another as well as the run.
            readers.push_back(std::make_unique<Process>(list()));
        }
        for (auto& reader : readers) {
            const CvpmRun listed = cvpmRunOf(reader->wait(2min));
            ASSERT_EQ(listed.exitCode, 0) << "round " << rounds << ":\n" << listed.err;
            // The whole output has to equal one of the allowed states, so a partial list or an
            // extra line fails too.
            EXPECT_TRUE(allowed.contains(listed.out)) << "round " << rounds << " listed:\n" << listed.out;
        }
    }
}

TEST_F(cvpmDatabase, ListBesideAnInstallAndAnUninstallLetsAllOfThemSucceed)
{
    installNow(seed);
    const fs::path many = archive(manyFiles("many", 1500));
    const auto list = [&] { return cvpm({"list"}); };
    // The list is expected in the order of names: many stands before seed although it was
    // installed later.
    const std::set<std::string> states{"seed\n", "many\nseed\n"};

    Process install(cvpm({"install", "--file", many.string()}));
    listBeside(install, list, states);
    const CvpmRun installed = cvpmRunOf(install.wait());
    EXPECT_EQ(installed.exitCode, 0) << installed.err;
    EXPECT_TRUE(installed.err.ends_with(successLine)) << installed.err;

    Process uninstall(cvpm({"uninstall", "many"}));
    listBeside(uninstall, list, states);
    const CvpmRun uninstalled = cvpmRunOf(uninstall.wait());
    EXPECT_EQ(uninstalled.exitCode, 0) << uninstalled.err;
    EXPECT_TRUE(uninstalled.err.ends_with(successLine)) << uninstalled.err;
    EXPECT_EQ(cvpmNow({"list"}).out, "seed\n");
    // Only the package many had files below usr, so the directory has to go with the last of them.
    EXPECT_FALSE(fs::exists(root / "usr"));
    EXPECT_TRUE(Corvane::Test::hiddenSiblings(root).empty()) << "a staged copy or backup was left";
}

// Keeps `loops` lists of the database under `prefix` running until the run ends, each
// started again as soon as it ended; returns the failures and the unexpected outputs.
std::vector<std::string> keepListing(Process& run, const std::function<ProcessOptions()>& list, int loops,
                                     const std::set<std::string>& allowed)
{
    // Faults are gathered instead of asserted here, so the caller can put the number of the round
    // in front of each.
    std::vector<std::string> faults;
    std::vector<std::unique_ptr<Process>> readers(static_cast<std::size_t>(loops));
    // Judges one ended list and empties its slot. An empty slot is passed over, which covers the
    // first pass, when no reader has been started yet.
    const auto collect = [&](std::unique_ptr<Process>& reader) {
        if (reader) {
            const CvpmRun listed = cvpmRunOf(reader->wait(2min));
            if (listed.exitCode != 0) {
                faults.push_back("list failed:\n" + listed.err);
            } else if (!allowed.contains(listed.out)) {
                faults.push_back("listed:\n" + listed.out);
            }
            reader.reset();
        }
    };
    while (run.running()) {
        for (auto& reader : readers) {
            // Only a slot that is empty or whose list has ended is collected, so the wait inside
            // does not hold up the other slots while the run goes on.
            if (!reader || !reader->running()) {
                collect(reader);
                reader = std::make_unique<Process>(list());
            }
        }
        // Keeps the loop from taking a whole processor while it asks for ended readers again and
        // again.
        std::this_thread::sleep_for(200us);
    }
    // Lists still open when the run ended are waited for and judged like the others.
    for (auto& reader : readers) {
        collect(reader);
    }
    return faults;
}

TEST_F(cvpmDatabase, ListBesideTheFirstInstallIntoAFreshPrefixLeavesItRecorded)
{
    // The first install has to make the database while lists look for it, and that moment is
    // short. Each round therefore starts from a new prefix without a database, to meet it many
    // times.
    constexpr int rounds = 200;
    const fs::path alpha = archive(seed);
    int lost = 0;
    int failed = 0;
    std::vector<std::string> listFaults;
    for (int round = 0; round < rounds; ++round) {
        const fs::path fresh = work / ("fresh-" + std::to_string(round));
        const auto inFresh = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"--config", configDir.string(), "--prefix", fresh.string()});
            return cvpmProcessOptions(args);
        };
        Process install(inFresh({"install", "--file", alpha.string()}));
        // Nothing is recorded at first, so an empty list is as right as one that names seed; a
        // list that fails is a fault at any moment.
        for (std::string& fault : keepListing(install, [&] { return inFresh({"list"}); }, 4, {"", "seed\n"})) {
            listFaults.push_back("round " + std::to_string(round) + ": " + fault);
        }
        const CvpmRun installed = cvpmRunOf(install.wait());
        if (installed.exitCode != 0 || !installed.err.ends_with(successLine)) {
            ++failed;
            ADD_FAILURE() << "round " << round << ": the install failed:\n" << installed.err;
        } else if (runProcess(inFresh({"list"})).out != "seed\n") {
            ++lost;
            ADD_FAILURE() << "round " << round << ": the install reported success, its record is gone";
        }
        EXPECT_EQ(Corvane::Test::hiddenSiblings(fresh), std::vector<std::string>{}) << "round " << round;
        // With an error code remove_all does not throw, so a failed clean-up does not end the
        // test.
        std::error_code ignored;
        fs::remove_all(fresh, ignored);
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(failed, 0);
    // The message is built only when the expectation fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(listFaults.empty()) << listFaults.size() << " lists failed, the first: " << listFaults.front();
}

// Runs the program as the unprivileged user "nobody".
CvpmOptions asNobody()
{
    CvpmOptions options;
    // The order counts: groups and group ID are given up while the process is still root, because
    // after setuid it may no longer change them. The result is false as soon as one call fails,
    // and the later ones are then left out.
    options.prepare = [] { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; };
    return options;
}

TEST_F(cvpmDatabase, UserWhoMayOnlyReadTheDatabaseCanList)
{
    installNow(seed);
    // The install ran as root and the list runs as nobody, who reaches the files through the modes
    // that SetUp gave the work directory. The empty error output below also rules out a warning
    // about the missing right to write.
    const CvpmRun listed = cvpmNow({"list"}, asNobody());
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out, "seed\n");
    EXPECT_EQ(listed.err, "");
}

// A database as an earlier build wrote it: no version or description column, no
// dependency table, an index on package names that does not keep them unique.
void writeEarlierDatabase(const fs::path& file)
{
    fs::create_directories(file.parent_path());
    // SQLite creates the file but not the directories above it, hence the line before.
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // In a new table autoincrement starts at 1, so 'old' gets the ID that the file row names as a
    // literal.
    db.exec("CREATE TABLE package (id integer primary key autoincrement, name text);"
            "CREATE INDEX i_package ON package(name);"
            "CREATE TABLE file (package_id integer references package not null, name text not null);"
            "INSERT INTO package(name) VALUES ('old');"
            "INSERT INTO file(package_id, name) VALUES (1, 'etc/old.conf');");
}

// One state in which cvpm finds the database. firstListChanges tells whether the first list has to
// write the file, and listed is what both lists print.
struct OpeningCase {
    const char* name;
    bool earlierBuild; // else a database that this build wrote
    bool firstListChanges;
    std::string listed;
};

// GoogleTest finds this overload through the argument's namespace and shows the case's name in
// messages instead of the bytes of the struct.
void PrintTo(const OpeningCase& row, std::ostream* out)
{
    *out << row.name;
}

class cvpmDatabaseOpening : public cvpmDatabase, public testing::WithParamInterface<OpeningCase> {};

TEST_P(cvpmDatabaseOpening, UpgradesOnceAndThenOnlyReads)
{
    const OpeningCase& row = GetParam();
    if (row.earlierBuild) {
        writeEarlierDatabase(databaseFile());
    } else {
        installNow(seed);
    }
    // The whole content of the file is kept, so a write shows even when it leaves the rows as they
    // were.
    const std::string before = readFile(databaseFile());

    const CvpmRun first = cvpmNow({"list"});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, row.listed);
    const std::string afterFirst = readFile(databaseFile());
    // Checks both directions: the earlier database must change at its first opening, and one
    // written by this build must not.
    EXPECT_EQ(afterFirst != before, row.firstListChanges);

    const CvpmRun second = cvpmNow({"list"});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.out, row.listed);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both database files on a failure.
    EXPECT_TRUE(readFile(databaseFile()) == afterFirst) << "a database with the current schema was written";

    // Upgraded: the old package reads as version "0", and a second one of its name is
    // refused by the unique index.
    SQLite::Database db(databaseFile().string(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(db.execAndGet("SELECT version FROM package ORDER BY id LIMIT 1").getString(),
              row.earlierBuild ? "0" : "1.0");
    EXPECT_THROW(db.exec("INSERT INTO package(name) SELECT name FROM package LIMIT 1"), SQLite::Exception);
    // The underscore in LIKE matches any one character, yet SQLite's own indexes stay out because
    // their names start with "sqlite_". The number has to follow currentIndexShapes.
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'i_%'").getInt(), 6);
}

// The lambda makes the case's name the end of the test's name, as in
// UpgradesOnceAndThenOnlyReads/WrittenByThisBuild. GoogleTest takes only letters, digits and
// underscores there, and each name once per suite.
INSTANTIATE_TEST_SUITE_P(cvpm, cvpmDatabaseOpening,
                         testing::Values(OpeningCase{"WrittenByThisBuild", false, false, "seed\n"},
                                         OpeningCase{"WrittenByAnEarlierBuild", true, true, "old\n"}),
                         [](const testing::TestParamInfo<OpeningCase>& row) { return std::string(row.param.name); });

// The six indexes, each as "table: unique (a, b)" or "table: (a DESC COLLATE NOCASE)
// where ...", from what SQLite reports of them; a missing one is left out.
std::map<std::string, std::string> indexShapes(SQLite::Database& db)
{
    std::map<std::string, std::string> shapes;
    SQLite::Statement indexes(db, "SELECT m.name, m.tbl_name, l.\"unique\", l.partial FROM sqlite_master m, "
                                  "pragma_index_list(m.tbl_name) l WHERE m.type = 'index' AND l.name = m.name "
                                  "AND m.name LIKE 'i\\_%' ESCAPE '\\'");
    while (indexes.executeStep()) {
        const std::string name = indexes.getColumn(0).getString();
        std::string shape =
            indexes.getColumn(1).getString() + ": " + (indexes.getColumn(2).getInt() != 0 ? "unique (" : "(");
        SQLite::Statement info(db,
                               "SELECT name, \"desc\", coll FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno");
        info.bind(1, name);
        for (bool first = true; info.executeStep(); first = false) {
            shape += first ? "" : ", ";
            // SQLite reports no column name for an indexed expression.
            shape += info.getColumn(0).isNull() ? "<expression>" : info.getColumn(0).getString();
            shape += info.getColumn(1).getInt() != 0 ? " DESC" : "";
            // BINARY is SQLite's default and is not written out. An index on name with NOCASE
            // reads "package: unique (name COLLATE NOCASE)".
            shape += info.getColumn(2).getString() != "BINARY" ? " COLLATE " + info.getColumn(2).getString() : "";
        }
        // Only the presence of a WHERE clause is noted, not its text, so two partial indexes that
        // differ in nothing else look alike here.
        shapes[name] = shape + (indexes.getColumn(3).getInt() != 0 ? ") where ..." : ")");
    }
    return shapes;
}

// The shapes that a database has after cvpm opened it. A change to an index in the schema has to
// be made here as well.
const std::map<std::string, std::string> currentIndexShapes = {
    {"i_package", "package: unique (name)"},
    {"i_file_by_name", "file: (name)"},
    {"i_file_by_package_name", "file: unique (package_id, name)"},
    {"i_file_by_package", "file: (package_id)"},
    {"i_dependency_by_package_name", "dependency: unique (package_id, dependency_name)"},
    {"i_dependency_by_name", "dependency: (dependency_name)"},
};

// The test drops index before it runs otherShape, so the statement must make an index of the same
// name, and in a way that indexShapes can tell from the current one.
struct IndexCase {
    const char* name;
    const char* index;
    const char* otherShape; // the statement that makes it anew in another shape
};

void PrintTo(const IndexCase& row, std::ostream* out)
{
    *out << row.name;
}

class cvpmDatabaseIndex : public cvpmDatabase, public testing::WithParamInterface<IndexCase> {};

TEST_P(cvpmDatabaseIndex, IndexOfAnotherShapeIsMadeAgainAtTheNextOpening)
{
    const IndexCase& row = GetParam();
    installNow(seed);
    {
        // The inner block closes this connection before cvpm opens the database.
        SQLite::Database db(databaseFile().string(), SQLite::OPEN_READWRITE);
        // Shows that the install made the current shapes, so the difference found below comes from
        // the statement of the case.
        ASSERT_EQ(indexShapes(db), currentIndexShapes);
        db.exec(std::string("DROP INDEX ") + row.index);
        db.exec(row.otherShape);
        // Guards the case itself: with a statement that gives the current shape again, the test
        // would pass although nothing had to be remade.
        ASSERT_NE(indexShapes(db), currentIndexShapes);
    }

    const CvpmRun listed = cvpmNow({"list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out, "seed\n");
    SQLite::Database db(databaseFile().string(), SQLite::OPEN_READONLY);
    // The whole map is compared, so the other five indexes must have kept their shapes too.
    EXPECT_EQ(indexShapes(db), currentIndexShapes);
}

// Between them the cases change uniqueness, collation, direction, the columns and their order, a
// WHERE clause and the table. The name of the index stays the same in each, so a look at names
// alone would find nothing to remake.
INSTANTIATE_TEST_SUITE_P(
    cvpm, cvpmDatabaseIndex,
    testing::Values(
        IndexCase{"NotUniqueOnPackageNames", "i_package", "CREATE INDEX i_package ON package(name)"},
        IndexCase{"PackageNamesEqualWhateverTheirCase", "i_package",
                  "CREATE UNIQUE INDEX i_package ON package(name COLLATE NOCASE)"},
        IndexCase{"UniqueOnFileNames", "i_file_by_name", "CREATE UNIQUE INDEX i_file_by_name ON file(name)"},
        IndexCase{"FileNamesNotUniquePerPackage", "i_file_by_package_name",
                  "CREATE INDEX i_file_by_package_name ON file(package_id, name)"},
        IndexCase{"FilesByPackageDescending", "i_file_by_package",
                  "CREATE INDEX i_file_by_package ON file(package_id DESC)"},
        IndexCase{"FilesByPackageOverNames", "i_file_by_package", "CREATE INDEX i_file_by_package ON file(name)"},
        IndexCase{"DependenciesNotUniquePerPackage", "i_dependency_by_package_name",
                  "CREATE INDEX i_dependency_by_package_name ON dependency(dependency_name, package_id)"},
        IndexCase{"DependenciesByNameOnlyWhereNamed", "i_dependency_by_name",
                  "CREATE INDEX i_dependency_by_name ON dependency(dependency_name) WHERE dependency_name != ''"},
        IndexCase{"DependenciesByNameOnAnotherTable", "i_dependency_by_name",
                  "CREATE INDEX i_dependency_by_name ON package(name)"}),
    [](const testing::TestParamInfo<IndexCase>& row) { return std::string(row.param.name); });

struct UpgradeRaceCase {
    const char* name;
    bool withInstall; // an install starts with the lists
    int rounds;       // enough that the upgrade raced in every run of the test
};

void PrintTo(const UpgradeRaceCase& row, std::ostream* out)
{
    *out << row.name;
}

class cvpmDatabaseUpgradeRace : public cvpmDatabase, public testing::WithParamInterface<UpgradeRaceCase> {};

// Each opening of an earlier build's database wants to upgrade it; only one may, and
// every other run must then find it upgraded.
TEST_P(cvpmDatabaseUpgradeRace, ManyRunsAtOnceOnAnEarlierBuildsDatabaseAllSucceed)
{
    const UpgradeRaceCase& row = GetParam();
    const int rounds = row.rounds;
    constexpr int lists = 20;
    const fs::path alpha = archive(seed);
    int failedLists = 0;
    int failedInstalls = 0;
    for (int round = 0; round < rounds; ++round) {
        const fs::path fresh = work / ("earlier-" + std::to_string(round));
        writeEarlierDatabase(fresh.string() + database);
        const auto inFresh = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"--config", configDir.string(), "--prefix", fresh.string()});
            return cvpmProcessOptions(args);
        };
        // Stays null in the case without an install, and the code after the lists tests for that.
        std::unique_ptr<Process> install;
        if (row.withInstall) {
            install = std::make_unique<Process>(inFresh({"install", "--file", alpha.string()}));
            // From here the install opens the database within a few milliseconds; the
            // lists, started at a few moments of that span, open it meanwhile.
            ASSERT_TRUE(install->waitForOutput("Operation log: ")) << install->err();
            // Waits 0, 1 and 2 milliseconds in turn, so the 150 rounds with an install try each
            // moment 50 times.
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
        }
        std::vector<std::unique_ptr<Process>> readers;
        for (int i = 0; i < lists; ++i) {
            readers.push_back(std::make_unique<Process>(inFresh({"list"})));
        }
        for (auto& reader : readers) {
            const CvpmRun listed = cvpmRunOf(reader->wait(2min));
            // A list beside an install may come before or after its commit, so both states pass.
            // The package old must be there in either, since the upgrade has to keep it.
            if (listed.exitCode != 0 || (listed.out != "old\n" && listed.out != "old\nseed\n")) {
                // All failures are counted but only the first is reported in full: 150 rounds of
                // 20 lists are 3000 runs.
                if (++failedLists == 1) {
                    ADD_FAILURE() << "round " << round << ": a list failed:\n" << listed.err << listed.out;
                }
            }
        }
        // Starts as what the case expects and turns false only when an install failed.
        bool installed = row.withInstall;
        if (install) {
            const CvpmRun run = cvpmRunOf(install->wait());
            if (run.exitCode != 0 || !run.err.ends_with(successLine)) {
                installed = false;
                if (++failedInstalls == 1) {
                    ADD_FAILURE() << "round " << round << ": the install failed:\n" << run.err;
                }
            }
        }
        // Left out after a failed install, which is counted already. Otherwise a last list, with
        // no other run beside it, must show old, and seed too if it was installed.
        if (installed == row.withInstall) {
            EXPECT_EQ(runProcess(inFresh({"list"})).out, installed ? "old\nseed\n" : "old\n") << "round " << round;
        }
        std::error_code ignored;
        fs::remove_all(fresh, ignored);
    }
    EXPECT_EQ(failedLists, 0) << "of " << rounds * lists << " lists";
    EXPECT_EQ(failedInstalls, 0) << "of " << (row.withInstall ? rounds : 0) << " installs";
}

INSTANTIATE_TEST_SUITE_P(cvpm, cvpmDatabaseUpgradeRace,
                         testing::Values(UpgradeRaceCase{"ListsAlone", false, 20},
                                         UpgradeRaceCase{"ListsBesideAnInstall", true, 150}),
                         [](const testing::TestParamInfo<UpgradeRaceCase>& row) {
                             return std::string(row.param.name);
                         });

// ---------------------------------------------------------------------------------
// A chain of dependents deeper than any stack of calls would hold.

TEST_F(cvpmDatabase, UninstallOfTheBaseOfAVeryDeepChainAsksForTheWholeChain)
{
    // A search that called itself once for each dependent would need 60000 nested calls here.
    constexpr int depth = 60000;
    fs::create_directories(databaseFile().parent_path());
    {
        SQLite::Database db(databaseFile().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // The tables come from the project's own scripts and the rows are written directly, so no
        // package of the chain needs an archive or an install.
        for (const char* script : {"drop-everything.sql", "package.sql", "file.sql", "dependency.sql"}) {
            db.exec(readFile(fs::path(CORVANE_TEST_SHARE_DIR) / "cvpm/sql" / script));
        }
        // One transaction holds all 119999 inserts; without it SQLite would commit each of them on
        // its own.
        SQLite::Transaction transaction(db);
        SQLite::Statement package(db, "INSERT INTO package(id, name, version) VALUES (?, ?, '1.0')");
        SQLite::Statement dependency(db, "INSERT INTO dependency(package_id, dependency_name) VALUES (?, ?)");
        for (int i = 0; i < depth; ++i) {
            package.bind(1, i + 1);
            package.bind(2, "p" + std::to_string(i));
            package.exec();
            package.reset();
            // Package p0 has ID 1 and is the base, without a dependency. Every later one needs its
            // predecessor: p1, with ID 2, depends on p0, and so on up to p59999.
            if (i > 0) {
                dependency.bind(1, i + 1);
                dependency.bind(2, "p" + std::to_string(i - 1));
                dependency.exec();
                // A statement that has run must be reset before it can be bound and run again.
                dependency.reset();
            }
        }
        transaction.commit();
    }

    // The whole removal order is found before the question; declining keeps the run
    // short, since each of the removals would commit on its own.
    CvpmOptions answer;
    answer.input = "n\n";
    const CvpmRun run = cvpmNow({"uninstall", "p0"}, answer);
    // The error output names tens of thousands of packages, so messages show only its last 2000
    // characters. The lambda is called only when a check fails.
    const auto tail = [&] { return run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0); };
    // Checked first, because a stack that overflows ends the process with a signal, and the checks
    // after it would then say little.
    ASSERT_EQ(run.signal, 0) << tail();
    EXPECT_EQ(run.exitCode, 2) << tail();
    // The farthest dependent comes first: "required by 59999 packages: p59999, p59998, " and so on
    // down to p1. The base p0 is not among them, but the question that follows counts it and asks
    // about 60000.
    const std::string question = "This package is required by " + std::to_string(depth - 1) + " packages: p" +
                                 std::to_string(depth - 1) + ", p" + std::to_string(depth - 2) + ", ";
    EXPECT_TRUE(contains(run.err, question)) << run.err.substr(0, 2000);
    EXPECT_TRUE(contains(run.err, ", p2, p1\nAre you sure you want to delete " + std::to_string(depth) +
                                      " packages? [y/N] "))
        << tail();
    EXPECT_TRUE(run.err.ends_with(cancelledLine)) << tail();
    SQLite::Database db(databaseFile().string(), SQLite::OPEN_READONLY);
    // The answer was no, so every row must still be there.
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM package").getInt(), depth);
}

// ---------------------------------------------------------------------------------
// What a failed install gives back, and removals the directory pass must not fail.

TEST_F(cvpmDatabase, FailedInstallPutsBackTheOwnerAndModeOfDirectoriesThatExisted)
{
    fs::create_directories(root / "usr/conflict");
    // Set explicitly, so the mode does not hang on the umask and differs from the 01777 that the
    // package brings.
    fs::permissions(root / "usr", fs::perms(0755));
    // Covers the whole root, since no run has made a database there yet. The snapshot after the
    // run leaves out var, where cvpm keeps it.
    const Corvane::Test::TreeSnapshot before = snapshotTree(root);

    // Its usr is world-writable and someone else's; its usr/conflict, a file, meets a
    // directory after the directories were done.
    const ScratchDir staging("cvpm-db-pack-");
    // Staged by hand, because packArchive has no way to give a directory an owner or a mode.
    writeFile(staging / "package.yml", Corvane::Test::packageYaml("spread", "1.0", {}, "linux"));
    writeFile(staging / "files/usr/share/spread/readme", "spread\n");
    writeFile(staging / "files/usr/conflict", "conflict\n");
    // Needs root, like the mounts further down. The owner has to differ from that of the existing
    // usr, or a directory that was not put back would go unnoticed.
    ASSERT_EQ(::chown((staging / "files/usr").c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod((staging / "files/usr").c_str(), 01777), 0);
    const fs::path spread = work / "archives/spread-1.0.cvpm.tar.bz2";
    Corvane::Test::packDirectory(staging.path(), spread);

    const CvpmRun run = cvpmNow({"install", "--file", spread.string()});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    // Shows that the install got as far as the conflict. A failure before that point might not
    // have touched usr, and the comparison below would prove nothing.
    EXPECT_TRUE(contains(run.err, "Cannot install file 'usr/conflict'")) << run.err;
    // Owners and modes included; a staged copy or backup left behind would show too.
    EXPECT_EQ(snapshotTree(root, {"var"}), before);
    EXPECT_TRUE(databaseRows(databaseFile()).empty()) << "the failed package is recorded";
}

// A tmpfs mounted for one test and unmounted again however the test ends.
class TestMount {
public:
    // Throws when the mount fails. The destructor does not run for an object whose constructor
    // threw, so nothing is unmounted that was not mounted here.
    explicit TestMount(const fs::path& at)
        : path(at)
    {
        fs::create_directories(at);
        if (::mount("cvpm-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m") != 0) {
            throw std::system_error(errno, std::generic_category(), "mount a tmpfs on " + at.string());
        }
    }
    // MNT_DETACH takes the mount out of the tree at once, even while a process still uses
    // something on it, so the directory can be removed afterwards.
    ~TestMount() { ::umount2(path.c_str(), MNT_DETACH); }
    // A copy would unmount the same path a second time.
    TestMount(const TestMount&) = delete;
    TestMount& operator=(const TestMount&) = delete;

private:
    fs::path path;
};

// Uses lstat, so a link is looked at itself and not followed. A path that cannot be examined gives
// 0.
dev_t deviceOf(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

TEST_F(cvpmDatabase, UninstallLeavesAMountPointInPlaceAndSucceeds)
{
    // As a local it is unmounted when the test body ends, before the fixture's work directory
    // goes.
    const TestMount boot(root / "boot");
    // One file lies on the mounted tmpfs and one beside it, so the same uninstall has to keep
    // boot, which cannot be removed while it is a mount point, and still remove usr.
    installNow({"kernel", "1.0", {}, {{"boot/vmlinuz", "kernel\n"}, {"usr/share/kernel/readme", "kernel\n"}}});
    ASSERT_TRUE(fs::is_regular_file(root / "boot/vmlinuz"));

    const CvpmRun run = cvpmNow({"uninstall", "kernel"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.err.ends_with(successLine)) << run.err;
    EXPECT_TRUE(databaseRows(databaseFile()).empty()) << "the package is still recorded";
    EXPECT_EQ(cvpmNow({"list"}).out, "");
    EXPECT_TRUE(fs::is_directory(root / "boot"));
    // The tmpfs has a device number of its own. A plain directory in its place would have the
    // root's.
    EXPECT_NE(deviceOf(root / "boot"), deviceOf(root)) << "the mount point is gone";
    EXPECT_TRUE(fs::is_empty(root / "boot"));
    EXPECT_FALSE(fs::exists(root / "usr"));
}

// ---------------------------------------------------------------------------------
// Links to directories that a package ships beside what they point to.

// A package with links: "{host}" in a path or target stands for the test's host
// directory (below the work directory, outside the root), without its leading "/" in
// a path of the package.
struct LinkedPackage {
    std::string name;
    FileTree files;
    std::map<std::string, std::string> links; // path to target
};

// The state after the installs of others is what the uninstall of removed has to give back, apart
// from the links in staying. A link that is not listed there must be gone.
struct LinkRemovalCase {
    const char* name;
    std::vector<LinkedPackage> others; // installed first; they stay
    LinkedPackage removed;
    std::set<std::string> staying; // entries of `removed` that its uninstall leaves
};

void PrintTo(const LinkRemovalCase& row, std::ostream* out)
{
    *out << row.name;
}

class cvpmLinkRemoval : public cvpmDatabase, public testing::WithParamInterface<LinkRemovalCase> {
protected:
    // A target keeps the absolute form, such as /tmp/w/host/app-1. A path in the package becomes
    // tmp/w/host/app-1, because joining an absolute path to the staging directory would drop the
    // staging directory.
    std::string expand(std::string text, bool asPath) const
    {
        const std::string host = asPath ? hostDir.relative_path().string() : hostDir.string();
        for (std::size_t at; (at = text.find("{host}")) != std::string::npos;) {
            // The 6 is the length of "{host}". The search starts again from the front each time,
            // until none is left.
            text.replace(at, 6, host);
        }
        return text;
    }

    // Hides the fixture's installNow in this class, so a call here takes a LinkedPackage. Links
    // need staging of their own, as a SamplePackage holds only files.
    void installNow(const LinkedPackage& package) const
    {
        const ScratchDir staging("cvpm-db-pack-");
        writeFile(staging / "package.yml", Corvane::Test::packageYaml(package.name, "1.0", {}, "linux"));
        fs::create_directories(staging / "files");
        for (const auto& [path, content] : package.files) {
            writeFile(staging / "files" / expand(path, true), content);
        }
        for (const auto& [path, target] : package.links) {
            // A link can be the only entry of its directory, as posix/America is in one case, so
            // no file has made the parent yet.
            fs::create_directories((staging / "files" / expand(path, true)).parent_path());
            // The target is stored as text and need not exist in the staging tree; a relative one
            // counts from the link's own directory.
            fs::create_symlink(expand(target, false), staging / "files" / expand(path, true));
        }
        const fs::path packed = work / "archives" / (package.name + ".cvpm.tar.bz2");
        Corvane::Test::packDirectory(staging.path(), packed);
        const CvpmRun run = cvpmNow({"install", "--file", packed.string()});
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }

    // A directory outside the root, at the path a link of a package names; it holds a
    // file, so a link followed out of the root would find a directory with files.
    fs::path hostDir = work / "host/app-1";
};

TEST_P(cvpmLinkRemoval, UninstallRemovesTheLinksThatNoLongerLeadToADirectoryWithFiles)
{
    const LinkRemovalCase& row = GetParam();
    writeFile(hostDir / "keep", "keep\n");
    for (const LinkedPackage& other : row.others) {
        installNow(other);
    }
    // Taken after the others and before the package under test, so equality at the end means that
    // its uninstall took away just what its install added. The database below var changes in
    // between, so its rows are compared separately.
    const Corvane::Test::TreeSnapshot before = snapshotTree(root, {"var"});
    const std::vector<std::string> rowsBefore = databaseRows(databaseFile());
    installNow(row.removed);

    const CvpmRun run = cvpmNow({"uninstall", row.removed.name});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.err.ends_with(successLine)) << run.err;
    Corvane::Test::TreeSnapshot left = snapshotTree(root, {"var"});
    for (const std::string& staying : row.staying) {
        // Looks at the link itself; fs::exists would follow it and judge the target instead.
        EXPECT_TRUE(fs::is_symlink(root / staying)) << staying << " is gone";
        // Taken out so that the rest can equal the earlier state. Erasing an entry that is missing
        // does nothing, so the check above is what reports a lost link.
        left.erase(staying);
    }
    EXPECT_EQ(left, before);
    // The other packages keep their rows, the removed one has none.
    EXPECT_EQ(databaseRows(databaseFile()), rowsBefore);
    // An uninstall that followed the absolute link from the machine's root instead of the package
    // root would end up in this directory.
    EXPECT_EQ(readFile(hostDir / "keep"), "keep\n");
}

// Each case gives the packages installed first, the removed one with its files and links, and the
// links that stay. Only the last has entries for the first and the last of these: its link current
// leads to v1, where the package data still has a file. In the case with {host}, the package ships
// a file at the host directory's path inside the root, so the same target is gone inside while the
// real one outside still holds keep.
INSTANTIATE_TEST_SUITE_P(
    cvpm, cvpmLinkRemoval,
    testing::Values(
        // As Debian's perl-modules: the target sorts first and is gone before the link.
        LinkRemovalCase{"VersionLinkBesideItsTarget",
                        {},
                        {"perl",
                         {{"usr/share/perl/5.36.0/strict.pm", "1;\n"},
                          {"usr/share/perl/5.36.0/File/Basename.pm", "1;\n"}},
                         {{"usr/share/perl/5.36", "5.36.0"}}},
                        {}},
        // As tzdata: when the link's turn comes its target still holds directories.
        LinkRemovalCase{"LinkUpAndOverToADirectoryOfDirectories",
                        {},
                        {"tzdata",
                         {{"usr/share/zoneinfo/America/New_York", "TZif\n"},
                          {"usr/share/zoneinfo/America/Argentina/Buenos_Aires", "TZif\n"},
                          {"usr/share/zoneinfo/UTC", "TZif\n"}},
                         {{"usr/share/zoneinfo/posix/America", "../America"},
                          {"usr/share/zoneinfo/posix/UTC", "../UTC"}}},
                        {}},
        // Its directory holds nothing else: it goes with the link.
        LinkRemovalCase{"LinkAloneInItsDirectory",
                        {},
                        {"tzdata",
                         {{"usr/share/zoneinfo/America/New_York", "TZif\n"}},
                         {{"usr/share/zoneinfo/posix/America", "../America"}}},
                        {}},
        LinkRemovalCase{"AbsoluteLinkResolvedInsideTheRoot",
                        {},
                        {"jdk",
                         {{"usr/lib/jvm/java-17/bin/java", "java\n"}},
                         {{"usr/lib/jvm/default", "/usr/lib/jvm/java-17"}}},
                        {}},
        // Its target outside the root holds a file; inside the root it is gone.
        LinkRemovalCase{"LinkWhoseTargetOutsideTheRootHoldsFiles",
                        {},
                        {"app",
                         {{"{host}/bin/tool", "tool\n"}, {"opt/app/README", "app\n"}},
                         {{"opt/app/current", "{host}"}}},
                        {}},
        LinkRemovalCase{"LinkToADirectoryThatHoldsAnotherPackagesFiles",
                        {{"data", {{"usr/share/data/v1/table", "table\n"}}, {}}},
                        {"alias", {{"usr/share/doc/alias/readme", "alias\n"}}, {{"usr/share/data/current", "v1"}}},
                        {"usr/share/data/current"}}),
    [](const testing::TestParamInfo<LinkRemovalCase>& row) { return std::string(row.param.name); });

} // namespace
