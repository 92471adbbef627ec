/*
 * Drives PackageManager through real installs and uninstalls below a scratch root and compares the
 * resulting tree, the database rows and the printed progress with expected values. An install test
 * stages members, packs them into an archive and hands its path to a manager; the failure and skip
 * tests first install a package, snapshot tree and rows, and then check that a refused second
 * install changed neither. Uninstall tests start from installed archives or from rows written
 * straight through saveIntoDb. Row ids in the expectations count the packages saved so far in a
 * test, so adding or reordering installs shifts them. Ownership checks and device nodes apply only
 * when running as root.
 */
#include "core/PackageManager.h"

#include "tests/common/testSupport.h"
#include "core/workingDirectory.h"
#include "tests/core/installFixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <set>

namespace fs = std::filesystem;
using Corvane::Linux::Package;
using Corvane::Linux::PackageManager;
using Corvane::Linux::PkgConfig;
using namespace Corvane::Test;

namespace {

// The printed run result carries a duration; everything else of the progress text is fixed.
std::string withoutElapsedTime(const std::string& text)
{
    // The exit code is captured and put back through $1, so only the duration is masked:
    // "[exitCode:2, elapsedTime: 15 ms]" becomes "[exitCode:2, elapsedTime: T]". A changed exit
    // code therefore still fails a comparison.
    static const std::regex elapsed(R"(\[exitCode:(-?\d+), elapsedTime: -?\d+ (ns|ms|s)\])");
    return std::regex_replace(text, elapsed, "[exitCode:$1, elapsedTime: T]");
}


TEST_F(InstallTest, InstallsAnArchiveGivenRelativelyAndReportsEveryStep)
{
    // The space and the apostrophe in these names, in the package name and in the archive's
    // directory must survive the shell command that runs tar as well as the database statements.
    std::vector<Member> members = {
        {"usr/bin/tool", "#!/bin/sh\necho tool\n", 0755},
        {"usr/share/it's a file", "quoted", 0644},
        {"usr/bin/alias", "", 0, "tool"},
    };
    // Only root can give a file to another owner, and stage() skips chown otherwise. The setuid
    // bit shows that the mode is applied after the owner, because a chown clears that bit.
    if (runningAsRoot()) {
        members.push_back({"usr/sbin/helper", "setuid", 04750, "", 1234, 2345});
    }
    // Staged and packed by hand instead of through archive(), because the test needs the staging
    // directory for the tree comparison and an archive path of its own.
    const fs::path staged = stage(packageYaml("my pkg's", "1.0", {"libc"}), members);
    const fs::path archiveFile = scratch / "it's my dir" / "my pkg's-1.0-x64.cvpm.tar.bz2";
    packDirectory(staged, archiveFile);

    // The relative path given to install below resolves against this directory, while the expected
    // output names the absolute path.
    const Corvane::WorkingDirectoryGuard cwd(scratch.path());
    auto m = manager();
    StderrCapture err;
    m->install("it's my dir/my pkg's-1.0-x64.cvpm.tar.bz2", false);

    const std::string absolute = archiveFile.string();
    const std::string command = "tar -xf " + quote(absolute);
    // The command appears twice, once before the shell's name and once after it. The whole text is
    // compared, so an added, dropped or reordered progress line fails here.
    EXPECT_EQ(withoutElapsedTime(err.text()), "Installing package \"" + absolute + "\"\n"
                                              "Extracting archive...\n" +
                                                  command + "\n/bin/bash\n" + command +
                                                  "\n[exitCode:0, elapsedTime: T]\n\n"
                                                  "Installing files for my pkg's...\n"
                                                  "Creating new database...\n"
                                                  "Installed my pkg's 1.0\n");
    EXPECT_EQ(fs::current_path(), scratch.path());
    EXPECT_EQ(leftoverTempDirectories(), 0);
    // The snapshot of the root leaves out "var", where the database lives, so it can equal the
    // staged "files" directory, which has no such entry.
    EXPECT_EQ(installedTree(), snapshotTree(staged / "files"));

    std::vector<std::string> expectedRows = {"package|1|my pkg's|1.0|", "file|1|usr/bin/alias", "file|1|usr/bin/tool",
                                             "file|1|usr/share/it's a file", "dependency|1|libc"};
    // The rows are expected in name order within a table. Index 3 lies behind "usr/bin/tool" and
    // before "usr/share/it's a file", which is where "usr/sbin/helper" sorts, as 'b' comes before
    // 'h'.
    if (runningAsRoot()) {
        expectedRows.insert(expectedRows.begin() + 3, "file|1|usr/sbin/helper");
    }
    EXPECT_EQ(databaseRows(dbFile), expectedRows);
}

TEST_F(InstallTest, ArchiveWithoutFilesRecordsOnlyThePackage)
{
    // With no members, stage() creates no "files" directory at all, so the archive holds nothing
    // but package.yml. Its absence must not count as an error.
    const fs::path dir = stage(packageYaml("bare", "3", {"x", "y"}, "base", "no files"), {});
    packDirectory(dir, scratch / "bare.tar.bz2");
    auto m = manager();
    StderrCapture err;
    m->install((scratch / "bare.tar.bz2").string(), false);
    EXPECT_NE(err.text().find("Installing files for bare...\n"), std::string::npos);
    EXPECT_NE(err.text().find("Installed bare 3\n"), std::string::npos);
    EXPECT_EQ(databaseRows(dbFile),
              (std::vector<std::string>{"package|1|bare|3|no files", "dependency|1|x", "dependency|1|y"}));
}

TEST_F(InstallTest, DependencyNamedTwiceIsRecordedOnce)
{
    auto m = manager();
    StderrCapture err;
    // The list names q, p, q; the rows hold p and q once each. A duplicate must neither fail the
    // install nor add a second row.
    m->install(archive("twice", "1.0", {}, {"q", "p", "q"}).string(), false);
    EXPECT_EQ(databaseRows(dbFile),
              (std::vector<std::string>{"package|1|twice|1.0|", "dependency|1|p", "dependency|1|q"}));
}

// One installed version and one offered version of the same package, with the flag passed as
// install's second argument. The name becomes the test's suffix, so it must be unique in the list
// and made of letters, digits or underscores.
struct SkipCase {
    std::string name;
    std::string installed;
    std::string offered;
    bool reinstall;
    bool expectInstall;
};

// GoogleTest finds this overload through the type's namespace and prints the name in place of the
// object's raw bytes.
void PrintTo(const SkipCase& c, std::ostream* out)
{
    *out << c.name;
}

class InstallSkipTest : public InstallTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(InstallSkipTest, SameOrNewerVersionIsKeptUnlessReinstallingTheSame)
{
    // Both installs run from a directory other than the scratch root, so the check at the end can
    // tell that a skipped install also returns to the caller's directory.
    const SkipCase& c = GetParam();
    fs::create_directories(scratch / "caller");
    const Corvane::WorkingDirectoryGuard cwd(scratch / "caller");
    auto m = manager();
    StderrCapture err;
    m->install(archive("p", c.installed, {{"usr/p", "installed " + c.installed}}).string(), false);
    // Taken between the two installs, so the skip branch can require that the second one changed
    // nothing.
    const auto treeBefore = installedTree();
    const auto rowsBefore = databaseRows(dbFile);

    // The offered archive has different contents and one more file, so even a same-version install
    // is visible in the tree. When both versions are equal, this packs to the same archive path as
    // before, which is fine because the first archive has already been installed.
    m->install(archive("p", c.offered, {{"usr/p", "offered " + c.offered}, {"usr/new", "new"}}).string(), c.reinstall);

    const std::string skipLine = "Skipping package p " + c.offered + " because installed version " + c.installed +
                                 " is the same or newer\n";
    // A replaced package gets a new row id: the first install took 1, so the rows must all carry
    // 2, with no row of id 1 left over.
    if (c.expectInstall) {
        EXPECT_EQ(err.text().find(skipLine), std::string::npos);
        EXPECT_EQ(readFile(prefix / "usr/p"), "offered " + c.offered);
        EXPECT_EQ(databaseRows(dbFile),
                  (std::vector<std::string>{"package|2|p|" + c.offered + "|", "file|2|usr/new", "file|2|usr/p"}));
    } else {
        // Checking the end of the output, not just its presence, proves that nothing was reported
        // after the decision to skip.
        EXPECT_TRUE(err.text().ends_with(skipLine)) << err.text();
        EXPECT_EQ(installedTree(), treeBefore);
        EXPECT_EQ(databaseRows(dbFile), rowsBefore);
    }
    EXPECT_EQ(leftoverTempDirectories(), 0);
    EXPECT_EQ(fs::current_path(), scratch / "caller");
}

// Reinstalling covers equal versions only: 1 over 1.0 is installed because the two compare as
// equal, while 1.0 over 2.0 is skipped even with the flag set. A newer version needs no flag.
INSTANTIATE_TEST_SUITE_P(Cases, InstallSkipTest,
                         ::testing::Values(SkipCase{"sameVersion", "1.0", "1.0", false, false},
                                           SkipCase{"sameVersionReinstalled", "1.0", "1.0", true, true},
                                           SkipCase{"equalInOrderReinstalled", "1.0", "1", true, true},
                                           SkipCase{"olderOffered", "2.0", "1.0", false, false},
                                           SkipCase{"olderOfferedWithReinstall", "2.0", "1.0", true, false},
                                           SkipCase{"newerOffered", "1.0", "1.1", false, true}),
                         [](const auto& row) { return row.param.name; });

TEST_F(InstallTest, UpgradeDropsOldFilesUnlessAnotherPackageOwnsThem)
{
    auto m = manager();
    StderrCapture err;
    // Each file stands for one outcome of the upgrade: old.so is dropped, keep.so is replaced,
    // shared.txt is dropped by this package but owned by another, and etc/a/only/file is the last
    // entry of its directory.
    m->install(archive("a", "1.0",
                       {{"usr/lib/a/old.so", "old"},
                        {"usr/lib/a/keep.so", "keep 1"},
                        {"usr/share/shared.txt", "from a"},
                        {"etc/a/only/file", "dropped with its directory"}})
                   .string(),
               false);
    // Installing this second overwrites shared.txt and records it for both packages, so its
    // contents tell whose copy survives.
    m->install(archive("other", "1.0", {{"usr/share/shared.txt", "from other"}}).string(), false);

    m->install(archive("a", "2.0", {{"usr/lib/a/keep.so", "keep 2"}, {"usr/bin/new", "new"}}).string(), false);

    // Files missing from the new version are deleted, but only if no other package has a row for
    // them; shared.txt below stays for that reason.
    EXPECT_FALSE(fs::exists(prefix / "usr/lib/a/old.so"));
    EXPECT_FALSE(fs::exists(prefix / "etc/a/only/file"));
    // Directories emptied by an upgrade stay.
    EXPECT_TRUE(fs::is_directory(prefix / "etc/a/only"));
    EXPECT_EQ(readFile(prefix / "usr/lib/a/keep.so"), "keep 2");
    EXPECT_EQ(readFile(prefix / "usr/share/shared.txt"), "from other");
    // The upgraded package has moved from id 1 to id 3, since "other" took 2 in between, and so it
    // is listed behind "other".
    EXPECT_EQ(databaseRows(dbFile),
              (std::vector<std::string>{"package|2|other|1.0|", "package|3|a|2.0|", "file|2|usr/share/shared.txt",
                                        "file|3|usr/bin/new", "file|3|usr/lib/a/keep.so"}));
    EXPECT_EQ(leftoverTempDirectories(), 0);
}

// Where the unpacked tree and the installation root share a file system, the install
// may take the unpacked files over instead of copying them; either way every installed
// name is a file of its own with the archive's contents, owner and bits and the time
// of the install.
struct InstalledFilesCase {
    const char* name;
    // When true, a tmpfs is mounted on the root. A rename cannot cross file systems, so the
    // unpacked files then have to be copied.
    bool rootOnAnotherFileSystem;
};

void PrintTo(const InstalledFilesCase& row, std::ostream* out)
{
    *out << row.name;
}

class InstalledFilesTest : public InstallTest, public ::testing::WithParamInterface<InstalledFilesCase> {
protected:
    // The mount has to go before the scratch directory is destroyed with the fixture object, which
    // happens after TearDown. Detaching works even if something below the root is still in use.
    void TearDown() override
    {
        if (mounted) {
            ::umount2(prefix.c_str(), MNT_DETACH);
        }
        InstallTest::TearDown();
    }
    // Set only after the mount succeeded; a failed ASSERT leaves the test body early with this
    // false, and TearDown then unmounts nothing.
    bool mounted = false;
};

TEST_P(InstalledFilesTest, AreFilesOfTheirOwnWithTheTimeOfTheInstall)
{
    if (GetParam().rootOnAnotherFileSystem) {
        if (!runningAsRoot()) {
            GTEST_SKIP() << "mounting a file system needs root";
        }
        // The mount point must exist beforehand. The database lies below the root too, so it is
        // created on the mounted file system.
        fs::create_directories(prefix);
        ASSERT_EQ(::mount("tmpfs", prefix.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        mounted = true;
    }
    const fs::path staging = stage(packageYaml("t", "1", {}), {{"usr/bin/tool", "tool\n", 04755, {}, 0, 0},
                                                               {"usr/share/t/data", "data\n", 0640, {}, 1234, 2345}});
    // tar stores the second name as a hard link, so unpacking yields two names for one inode.
    // Taking both over by renaming alone would leave the installed names tied together, and
    // writing to one would change the other.
    fs::create_hard_link(staging / "files/usr/share/t/data", staging / "files/usr/share/t/same-data");
    // An old time in the archive, which a copy would not keep.
    const timespec old[2] = {{978307200, 0}, {978307200, 0}};
    // Setting the time on "data" also covers "same-data", which shares its inode. This must happen
    // before packing, since tar records the times it finds.
    for (const char* file : {"usr/bin/tool", "usr/share/t/data"}) {
        ASSERT_EQ(::utimensat(AT_FDCWD, (staging / "files" / file).c_str(), old, 0), 0);
    }
    const fs::path file = scratch / "archives" / "t-1-x64.cvpm.tar.bz2";
    packDirectory(staging, file);

    // Taken just before the install, as the lower bound for the installed files' times. The checks
    // allow one second of slack for a file time that trails the clock: with 100 here, an st_mtime
    // of 99 still passes.
    const std::time_t before = std::time(nullptr);
    auto m = manager();
    StderrCapture err;
    m->install(file.string(), false);

    // Read with lstat, so a symbolic link put in place of a file would show as itself and not as
    // its target.
    struct stat tool {}, data {}, same {};
    ASSERT_EQ(::lstat((prefix / "usr/bin/tool").c_str(), &tool), 0);
    ASSERT_EQ(::lstat((prefix / "usr/share/t/data").c_str(), &data), 0);
    ASSERT_EQ(::lstat((prefix / "usr/share/t/same-data").c_str(), &same), 0);
    // The mask drops the file type and keeps the setuid, setgid and sticky bits along with the
    // permissions, so a lost setuid bit is noticed.
    EXPECT_EQ(tool.st_mode & 07777, 04755U);
    EXPECT_EQ(data.st_mode & 07777, 0640U);
    if (runningAsRoot()) {
        EXPECT_EQ(data.st_uid, 1234U);
        EXPECT_EQ(data.st_gid, 2345U);
    }
    EXPECT_EQ(readFile(prefix / "usr/bin/tool"), "tool\n");
    EXPECT_EQ(readFile(prefix / "usr/share/t/same-data"), "data\n");
    EXPECT_GE(tool.st_mtime, before - 1);
    EXPECT_GE(data.st_mtime, before - 1);
    EXPECT_NE(data.st_ino, same.st_ino) << "two installed names share one file";
    // A count of 1 means that no other name, such as a staged copy or the second installed name,
    // still refers to this inode.
    EXPECT_EQ(data.st_nlink, 1U);
    EXPECT_EQ(m->findPackageFiles("t"),
              (std::vector<std::string>{"usr/bin/tool", "usr/share/t/data", "usr/share/t/same-data"}));
    EXPECT_EQ(leftoverTempDirectories(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, InstalledFilesTest,
                         ::testing::Values(InstalledFilesCase{"rootOnTheUnpackedTreesFileSystem", false},
                                           InstalledFilesCase{"rootOnAnotherFileSystem", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// A relative database path is taken from the working directory and not from the install prefix,
// unlike the absolute default, which ends up below the root.
TEST_F(InstallTest, RelativeDatabaseSurvivesAnInstall)
{
    fs::create_directories(scratch / "work");
    const Corvane::WorkingDirectoryGuard cwd(scratch / "work");
    {
        // Built directly because manager() uses the absolute path. The inner scope closes this
        // manager's database before the rows are read and a second manager opens it.
        PackageManager m(config("state/packages.db"), false);
        m.setInstallPrefix(prefix.string());
        StderrCapture err;
        m.install(archive("p", "1", {{"usr/p", "p"}}).string(), false);
    }
    EXPECT_EQ(databaseRows(scratch / "work/state/packages.db"),
              (std::vector<std::string>{"package|1|p|1|", "file|1|usr/p"}));
    // Opened from the same working directory with the same relative path, so finding the version
    // shows that the install left neither the directory nor the database elsewhere.
    PackageManager again(config("state/packages.db"), false);
    EXPECT_EQ(again.installedVersion("p"), "1");
}

TEST_F(InstallTest, NotATarFailsAfterShowingTarsExitCodeAndCreatesNoDatabase)
{
    // The file exists and has the right ending, so the failure comes from tar itself and not from
    // a missing path.
    writeFile(scratch / "junk.cvpm.tar.bz2", "this is not an archive at all\n");
    const Corvane::WorkingDirectoryGuard cwd(scratch.path());
    auto m = manager();
    StderrCapture err;
    try {
        m->install("junk.cvpm.tar.bz2", false);
        ADD_FAILURE() << "installed junk";
    } catch (const std::runtime_error& error) {
        // The message names the absolute path although the argument was relative.
        EXPECT_EQ(error.what(), "Package extraction failed: " + (scratch / "junk.cvpm.tar.bz2").string());
    }
    const std::string text = err.text();
    // The first digit must be 1 to 9, so an exit code of 0 does not match. The trailing anchor
    // requires the result line and its blank line to be the last output before the exception.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\[exitCode:[1-9][0-9]*, elapsedTime: [^\]]+\]\n\n$)"))) << text;
    EXPECT_NE(text.find("tar: "), std::string::npos) << "tar's own messages are echoed: " << text;
    // Extraction comes before the database is opened for writing, so a bad archive leaves no empty
    // database behind.
    EXPECT_FALSE(fs::exists(dbFile));
    EXPECT_EQ(fs::current_path(), scratch.path());
    EXPECT_EQ(leftoverTempDirectories(), 0);
}

// Every failure before the database commit must leave the installed tree (contents,
// owners, modes, no hidden siblings) and the database rows exactly as they were.
struct FailureCase {
    // Used as the test's suffix, so it has to be unique and free of spaces and punctuation.
    std::string name;
    // True where building the archive itself takes root, as making a device node does; the test is
    // skipped otherwise.
    bool needsRoot;
    // Builds the failing archive; gives the expected message, or "" for any error.
    std::function<fs::path(InstallTest& test, std::string& expected)> build;
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class InstallFailureTest : public InstallTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InstallFailureTest, LeavesTreeAndDatabaseAsBefore)
{
    if (GetParam().needsRoot && !runningAsRoot()) {
        GTEST_SKIP() << "needs root";
    }
    auto m = manager();
    StderrCapture err;
    // The first version gives a partial upgrade something to spoil: a file with a special mode
    // and, as root, a foreign owner; a file the upgrade would drop; and a link. The unsigned
    // suffixes are needed because a conditional int inside braces would be a narrowing conversion
    // to the id type.
    m->install(archive("victim", "1.0",
                       {{"usr/bin/tool", "old tool", 04750, "", runningAsRoot() ? 1234u : 0u, runningAsRoot() ? 2345u : 0u},
                        {"usr/lib/dropped.so", "dropped in 2.0"},
                        {"usr/bin/link", "", 0, "tool"}})
                   .string(),
               false);
    // Taken before the failing archive is built, so a builder may prepare the database or the
    // scratch directory but must not touch the installed tree or the rows.
    const auto treeBefore = installedTree();
    const auto rowsBefore = databaseRows(dbFile);

    std::string expected;
    const fs::path failing = GetParam().build(*this, expected);
    fs::create_directories(scratch / "caller");
    const Corvane::WorkingDirectoryGuard cwd(scratch / "caller");
    try {
        m->install(failing.string(), false);
        ADD_FAILURE() << "install succeeded";
    } catch (const std::exception& error) {
        // Only the leading part is compared, because some messages continue with a temporary path
        // or further detail. A message shorter than the expectation still fails, since substr then
        // returns all of it.
        if (!expected.empty()) {
            EXPECT_EQ(std::string(error.what()).substr(0, expected.size()), expected);
        }
    }
    EXPECT_EQ(installedTree(), treeBefore);
    EXPECT_EQ(databaseRows(dbFile), rowsBefore);
    EXPECT_EQ(fs::current_path(), scratch / "caller");
    EXPECT_EQ(leftoverTempDirectories(), 0);
}

// One member replaces a file of the first version and one is new, so undoing a half-done install
// means restoring the first and deleting the second. The broken entries named "zzz-" sort behind
// both, so an install going by name reaches them last.
const std::vector<Member> upgradeMembers = {{"usr/bin/tool", "new tool", 0755}, {"usr/bin/zz-extra", "extra"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallFailureTest,
    ::testing::Values(
        FailureCase{"dependencyThatCannotBeSaved", false,
                    [](InstallTest& test, std::string& expected) {
                        // The id is 2 because the first version of the package holds 1.
                        expected = "Failed to save dependency 'q' for package id 2 into package database\ndatabase: '" +
                                   (test.prefix / "var/lib/cvpm/packages.db").string() + "'\n";
                        // The database refuses the dependency, after every file was staged.
                        SQLite::Database(test.dbFile.string(), SQLite::OPEN_READWRITE)
                            .exec("CREATE TRIGGER refuse_q BEFORE INSERT ON dependency "
                                  "WHEN NEW.dependency_name = 'q' BEGIN SELECT RAISE(ABORT, 'refused'); END");
                        // "p" is accepted before the trigger rejects "q", so the failed
                        // transaction also has a dependency row to roll back.
                        return test.archive("victim", "2.0", upgradeMembers, {"p", "q"});
                    }},
        FailureCase{"metadataIsAPipe", false,
                    [](InstallTest& test, std::string& expected) {
                        // The expectation stops at the opening quote, as the path behind it lies
                        // in a temporary directory whose name the test cannot know.
                        expected = "The package's metadata file '";
                        const fs::path dir = test.stage(packageYaml("victim", "2.0"), upgradeMembers);
                        fs::remove(dir / "package.yml");
                        // Opening a pipe for reading blocks until a writer appears, so the type
                        // has to be checked before the metadata is read; otherwise this case would
                        // hang instead of failing.
                        EXPECT_EQ(::mkfifo((dir / "package.yml").c_str(), 0644), 0);
                        packDirectory(dir, test.scratch / "metadata-fifo.tar.bz2");
                        return test.scratch / "metadata-fifo.tar.bz2";
                    }},
        FailureCase{"pipeInFiles", false,
                    [](InstallTest& test, std::string&) {
                        const fs::path dir = test.stage(packageYaml("victim", "2.0"), upgradeMembers);
                        EXPECT_EQ(::mkfifo((dir / "files/usr/bin/zzz-fifo").c_str(), 0644), 0);
                        packDirectory(dir, test.scratch / "fifo.tar.bz2");
                        return test.scratch / "fifo.tar.bz2";
                    }},
        FailureCase{"deviceNodeInFiles", true,
                    [](InstallTest& test, std::string&) {
                        const fs::path dir = test.stage(packageYaml("victim", "2.0"), upgradeMembers);
                        EXPECT_EQ(::mknod((dir / "files/usr/bin/zzz-null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
                        packDirectory(dir, test.scratch / "device.tar.bz2");
                        return test.scratch / "device.tar.bz2";
                    }},
        FailureCase{"destinationIsRealDirectory", false,
                    [](InstallTest& test, std::string& expected) {
                        // The first version's usr/lib/dropped.so makes usr/lib a real directory,
                        // which a file of the same name must not replace.
                        expected = "Cannot install file 'usr/lib' because destination '" + (test.prefix / "usr/lib").string() +
                                   "' is an existing directory";
                        std::vector<Member> members = upgradeMembers;
                        members.push_back({"usr/lib", "a file where a directory stands"});
                        return test.archive("victim", "2.0", members);
                    }},
        FailureCase{"notATar", false,
                    [](InstallTest& test, std::string& expected) {
                        writeFile(test.scratch / "text.cvpm.tar.bz2", "plain text");
                        expected = "Package extraction failed: " + (test.scratch / "text.cvpm.tar.bz2").string();
                        return test.scratch / "text.cvpm.tar.bz2";
                    }},
        FailureCase{"withoutPackageYml", false,
                    [](InstallTest& test, std::string&) {
                        // An empty YAML text makes stage() leave package.yml out. No message is
                        // expected, so any exception will do.
                        packDirectory(test.stage("", upgradeMembers), test.scratch / "nameless.tar.bz2");
                        return test.scratch / "nameless.tar.bz2";
                    }},
        FailureCase{"invalidVersion", false,
                    [](InstallTest& test, std::string& expected) {
                        // The archive itself is well formed; the version is rejected only after
                        // extraction, when the metadata is read.
                        expected = "Invalid package version format '2.0-beta'";
                        return test.archive("victim", "2.0-beta", upgradeMembers);
                    }},
        FailureCase{"missingArchive", false,
                    [](InstallTest& test, std::string& expected) {
                        expected = "Package extraction failed: " + (test.scratch / "absent.tar.bz2").string();
                        return test.scratch / "absent.tar.bz2";
                    }},
        // Followed, the link would install whatever directory it names, from anywhere.
        FailureCase{"filesMemberIsALink", false, [](InstallTest& test, std::string& expected) {
                        // Staged without members so that the name "files" is still free for the
                        // link.
                        const fs::path dir = test.stage(packageYaml("victim", "2.0"), {});
                        // The target offers a file for a path that the first version owns, so
                        // following the link would show up as a changed tree.
                        writeFile(test.scratch / "elsewhere/usr/bin/tool", "from elsewhere");
                        fs::create_symlink(test.scratch / "elsewhere", dir / "files");
                        packDirectory(dir, test.scratch / "linked.tar.bz2");
                        expected = "The package's files directory '";
                        return test.scratch / "linked.tar.bz2";
                    }}),
    [](const auto& row) { return row.param.name; });

// Uninstall works on recorded rows; these tests record them directly where an archive
// cannot produce the state (files reached through another package's link).
class UninstallTest : public InstallTest {};

TEST_F(UninstallTest, RemovalOrderPutsDependentsFirst)
{
    auto m = manager();
    StderrCapture err;
    // Records a package without files, so only the dependency graph matters. The lists are names,
    // which need not be installed yet: x is saved with a dependency on y before y exists.
    const auto save = [&](const std::string& name, std::vector<std::string> depends) {
        Package p;
        p.os = "base";
        p.name = name;
        p.version = "1";
        p.depends = std::move(depends);
        m->saveIntoDb(p, {});
    };
    save("q", {});
    save("p", {"q"});
    save("r", {"p"});
    save("lib", {});
    save("b", {"lib"});
    save("a", {"lib"});
    save("x", {"y"});
    save("y", {"x"});
    // r needs p and p needs q, so removing q yields r, p, q. Dependents on the same level come in
    // name order: a before b, although b was saved first. x and y need each other, and the walk
    // must still end with each listed once and the requested package last.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"q", {"r", "p", "q"}}, {"lib", {"a", "b", "lib"}}, {"x", {"y", "x"}}, {"r", {"r"}},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(m->packagesToUninstall(name), expected) << name;
    }
    try {
        m->uninstall("nope");
        ADD_FAILURE() << "uninstalled a missing package";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Package not found: nope");
    }
}

TEST_F(UninstallTest, RemovesFilesAndEmptiedDirectoriesButKeepsSharedOnes)
{
    auto m = manager();
    StderrCapture err;
    m->install(archive("lib", "1",
                       {{"usr/lib/deep/er/lib.so", "lib"},
                        {"usr/share/doc/lib/README", "lib"},
                        {"usr/share/common", "common"},
                        {"opt/lib/gone", "deleted by hand"}})
                   .string(),
               false);
    m->install(archive("tool", "1",
                       {{"usr/bin/tool", "tool"}, {"usr/share/common", "common"}, {"usr/share/doc/tool/README", "tool"}},
                       {"lib"})
                   .string(),
               false);
    // A recorded file that is already gone must not stop the uninstall, and its directories must
    // still be cleaned up.
    fs::remove(prefix / "opt/lib/gone");

    m->uninstall("tool");
    EXPECT_EQ(m->installedPackages(), std::vector<std::string>{"lib"});
    // The file belongs to both packages, so it survives the first uninstall and goes only with its
    // last owner.
    EXPECT_TRUE(fs::exists(prefix / "usr/share/common"));
    // usr/bin held nothing but the removed tool, whereas usr/share/doc keeps the other package's
    // README and therefore stays.
    EXPECT_FALSE(fs::exists(prefix / "usr/bin"));
    EXPECT_FALSE(fs::exists(prefix / "usr/share/doc/tool"));
    EXPECT_TRUE(fs::exists(prefix / "usr/share/doc/lib/README"));

    m->uninstall("lib");
    EXPECT_TRUE(m->installedPackages().empty());
    EXPECT_TRUE(databaseRows(dbFile).empty());
    // Only the paths are collected, so a failure prints the leftover names. The snapshot excludes
    // "var", where the database remains.
    std::set<std::string> left;
    for (const auto& [path, state] : installedTree()) {
        left.insert(path);
    }
    // The directories of the file deleted by hand went too; the root itself stays.
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
    EXPECT_TRUE(fs::is_directory(prefix));
}

TEST_F(UninstallTest, UninstallingAPackageTakesItsDependentsAlong)
{
    auto m = manager();
    StderrCapture err;
    m->install(archive("base", "1", {{"usr/lib/base.so", "b"}}).string(), false);
    m->install(archive("app", "1", {{"usr/bin/app", "a"}}, {"base"}).string(), false);
    m->install(archive("unrelated", "1", {{"usr/bin/other", "o"}}).string(), false);
    m->uninstall("base");
    EXPECT_EQ(m->installedPackages(), std::vector<std::string>{"unrelated"});
    // usr/lib became empty and was removed; usr/bin stays because the unrelated package still has
    // a file there.
    EXPECT_FALSE(fs::exists(prefix / "usr/lib"));
    EXPECT_FALSE(fs::exists(prefix / "usr/bin/app"));
    EXPECT_TRUE(fs::exists(prefix / "usr/bin/other"));
}

TEST_F(UninstallTest, FailingRemovalStopsAtOnceAndKeepsTheRows)
{
    auto m = manager();
    StderrCapture err;
    m->install(archive("first", "1", {{"opt/first/file", "f"}}).string(), false);
    // Depending on "first" puts this package ahead of it in the removal order. Its two files lie
    // in separate directories so that one can be deleted before the other is refused.
    m->install(archive("second", "1", {{"opt/a/removed", "a"}, {"opt/b/blocked", "b"}}, {"first"}).string(), false);
    const auto rowsBefore = databaseRows(dbFile);
    // An immutable directory refuses the removal of its entries, even to root.
    if (std::system(("chattr +i " + quote((prefix / "opt/b").string()) + " 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "no immutable directories here";
    }
    // A non-fatal check, so the attribute is cleared on the next line even if nothing was thrown;
    // with it still set, the scratch directory could not be deleted.
    EXPECT_THROW(m->uninstall("first"), fs::filesystem_error);
    std::system(("chattr -i " + quote((prefix / "opt/b").string())).c_str());

    // The dependent came first and failed part-way; the package it needs was not touched.
    EXPECT_FALSE(fs::exists(prefix / "opt/a/removed"));
    EXPECT_TRUE(fs::exists(prefix / "opt/b/blocked"));
    EXPECT_TRUE(fs::exists(prefix / "opt/first/file"));
    // The rows stay complete, including the one for the file that was already removed, since the
    // package counts as installed until its removal has finished.
    EXPECT_EQ(databaseRows(dbFile), rowsBefore);
}

// The busy timeout is 0, so a lock held across the file removals would make every other
// process's commit in that time fail at once.
TEST_F(UninstallTest, OtherWritersCanCommitWhileFilesAreRemoved)
{
    auto m = manager();
    StderrCapture err;
    m->install(archive("big", "1", {{"usr/a", "a"}, {"usr/b", "b"}, {"usr/c", "c"}}).string(), false);

    // Plays the other process through a second connection to the same database. The trace callback
    // gets it by pointer, so tracing has to be switched off before it goes out of scope.
    struct Writer {
        SQLite::Database other;
        int attempts = 0;
        std::vector<std::string> failures;
    } writer{SQLite::Database(dbFile.string(), SQLite::OPEN_READWRITE), 0, {}};
    // Each query of the removal, up to its row deletion, is a moment at which another
    // process may write.
    const auto onStatement = [](unsigned, void* context, void* statement, void*) -> int {
        auto& w = *static_cast<Writer*>(context);
        // Other statements are passed over: during the row deletion the uninstall holds the write
        // lock itself, and an insert would rightly fail.
        if (std::string_view(sqlite3_sql(static_cast<sqlite3_stmt*>(statement))).starts_with("SELECT")) {
            // Caught here because a C++ exception must not travel through SQLite's C code, which
            // calls this function.
            try {
                // No package has the id 999, so these rows do not get in the way of the removal.
                // The counter rises while the text is built, so it counts failed attempts as well.
                w.other.exec("INSERT INTO dependency(package_id, dependency_name) VALUES(999, 'w" +
                             std::to_string(w.attempts++) + "')");
            } catch (const SQLite::Exception& error) {
                w.failures.push_back(error.what());
            }
        }
        return 0;
    };
    // Only the manager's connection is traced. The writer's own inserts run on the other one and
    // so do not trigger the callback again.
    sqlite3_trace_v2(m->db().getHandle(), SQLITE_TRACE_STMT, onStatement, &writer);

    m->uninstall("big");
    sqlite3_trace_v2(m->db().getHandle(), 0, nullptr, nullptr);
    // Without a minimum, the test would pass even if the callback never ran and no write was
    // tried.
    EXPECT_GE(writer.attempts, 3);
    EXPECT_EQ(writer.failures, std::vector<std::string>{});
    EXPECT_TRUE(m->installedPackages().empty());
    EXPECT_FALSE(fs::exists(prefix / "usr"));
}

TEST_F(UninstallTest, RecordedLinkToADirectoryGoesOnlyWhenThatDirectoryIsEmpty)
{
    for (const bool targetEmpty : {false, true}) {
        SCOPED_TRACE(targetEmpty ? "empty target" : "target with content");
        // Each round gets a root and a database of its own, so the first round's leftovers, the
        // link and its target, cannot affect the second.
        ScratchDir root("cvpm-link-");
        PackageManager m(config(), false);
        m.setInstallPrefix(root.path().string());
        StderrCapture err;
        // The target directory is made by hand and belongs to no package, so it has to survive in
        // both rounds.
        fs::create_directories(root / "opt/store");
        if (!targetEmpty) {
            writeFile(root / "opt/store/data", "data");
        }
        // The link's target is relative and resolves beside it, to opt/store. The flag converts to
        // 0 or 1, giving the packages links-0 and links-1.
        m.install(archive("links-" + std::to_string(targetEmpty), "1", {{"opt/current", "", 0, "store"}}).string(),
                  false);
        m.uninstall("links-" + std::to_string(targetEmpty));
        // With content behind it the link stays, as other files may be reached through it; with an
        // empty target it goes. The package's rows are deleted either way.
        EXPECT_EQ(fs::is_symlink(root / "opt/current"), !targetEmpty);
        EXPECT_TRUE(fs::is_directory(root / "opt/store"));
        EXPECT_TRUE(m.installedPackages().empty());
    }
}

TEST_F(UninstallTest, LinksThatResolveToNothingAreRemovedAsLinks)
{
    struct Case {
        std::string name;
        std::string target;
    };
    // A link that loops cannot be followed at all; it must still go like a dangling one.
    const std::vector<Case> cases = {
        {"dangling", "/nowhere/at/all"},
        {"self", "self"},
        {"cycle", "cycle-back"},
    };
    auto m = manager();
    StderrCapture err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each link has a directory to itself, such as opt/self/self, so the uninstall must remove
        // the link and then the emptied directory.
        std::vector<Member> members = {{"opt/" + c.name + "/" + c.name, "", 0, c.target}};
        // The second link points back to the first, so neither ever resolves to a file.
        if (c.name == "cycle") {
            members.push_back({"opt/cycle/cycle-back", "", 0, "cycle"});
        }
        m->install(archive(c.name, "1", members).string(), false);
        ASSERT_TRUE(fs::is_symlink(prefix / "opt" / c.name / c.name));
        EXPECT_NO_THROW(m->uninstall(c.name));
        // Asks for the entry's own status without following links. The path is the case's
        // directory, whose absence implies that the link inside is gone too.
        EXPECT_FALSE(fs::exists(fs::symlink_status(prefix / "opt" / c.name)));
        EXPECT_FALSE(m->isInstall(c.name));
    }
}

TEST_F(UninstallTest, LinkOfAnotherPackageThatFilesWereReachedThroughStays)
{
    auto m = manager();
    StderrCapture err;
    // The placeholder makes usr/lib a real directory, so the link "lib" has something to resolve
    // to.
    m->install(archive("base", "1", {{"lib", "", 0, "usr/lib"}, {"usr/lib/.placeholder", "p"}}).string(), false);
    Package reached;
    reached.os = "base";
    reached.name = "reached";
    reached.version = "1";
    // The row names the file through the link, while the file itself is written below usr/lib.
    m->saveIntoDb(reached, {"lib/x.so"});
    writeFile(prefix / "usr/lib/x.so", "x");
    // With the placeholder gone, removing x.so leaves the link's target empty. That is the state
    // in which a package's own link would go, so only the ownership by "base" keeps this one.
    fs::remove(prefix / "usr/lib/.placeholder");

    m->uninstall("reached");
    EXPECT_FALSE(fs::exists(prefix / "usr/lib/x.so"));
    EXPECT_TRUE(fs::is_symlink(prefix / "lib"));
    EXPECT_EQ(m->installedPackages(), std::vector<std::string>{"base"});
}

} // namespace
