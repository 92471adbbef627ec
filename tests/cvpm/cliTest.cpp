/*
 * Runs cvpm as a child process against a locally served package repository and checks its exit
 * status, its output, its operation log and the files it leaves behind. One repository and one
 * server are built for the whole suite, while each test gets a scratch directory of its own and a
 * pkg.yml written just before its body runs. Tests mostly go through the fixture's helper that
 * adds the configuration and prefix, then start a second run of "list" to read the package
 * database back. Tests that need a different environment, working directory or option spelling
 * start the child directly.
 */
#include "core/PackageManager.h"
#include "core/PkgConfig.h"

#include "tests/common/httpServer.h"
#include "tests/common/testSupport.h"
#include "tests/cvpm/cvpmTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>

namespace fs = std::filesystem;
using Corvane::Test::HttpServer;
using Corvane::Test::ScratchDir;
using Corvane::Test::contains;
using Corvane::Test::readFile;
using Corvane::Test::writeFile;
using namespace Corvane::Test::Cvpm;

namespace {

// Absolute, so it is put below the installation root by joining strings; the log directory and the
// lock file are this path plus ".logs" and ".lock".
const std::string database = "/var/lib/cvpm/packages.db";


std::vector<std::string> linesOf(const std::string& text)
{
    // A final newline adds no empty entry, so "a\nb\n" gives two lines, and an unfinished last
    // line, such as an unanswered prompt, still counts as one.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The path that the first line of a run's standard error names.
fs::path logPathOf(const CvpmRun& run)
{
    const fs::path path = operationLogPath(run.err);
    if (path.empty()) {
        // This records the failure without leaving the function, because the fatal assertions
        // cannot be used where a value is returned. The caller goes on with an empty path.
        ADD_FAILURE() << "no operation log line in:\n" << run.err;
    }
    return path;
}

// A repository of sample packages served by python3's http.server for the whole suite,
// and for each test a configuration and an installation root of its own.
class cvpmCli : public testing::Test {
protected:
    // Runs once, before the first test. The packages are published first and the server started
    // last, so the whole repository is in place when a test first asks for it.
    static void SetUpTestSuite()
    {
        // Held by pointer so that the directory is made when the suite starts and removed when it
        // ends, not at static initialisation and program exit.
        repo = std::make_unique<ScratchDir>("cvpm-cli-repo-");
        const fs::path r = repo->path();
        // Installing app takes four packages: libfoo and libbar directly, and libbase through
        // libfoo. Several tests rely on these counts.
        publish(r, {"app", "1.0", {"libfoo", "libbar"}, {{"usr/bin/app", "#!/bin/sh\necho app\n"}}});
        publish(r, {"libfoo", "1.0", {"libbase"}, {{"usr/lib/libfoo.so", "foo"}}});
        publish(r, {"libbar", "1.0", {}, {{"usr/lib/libbar.so", "bar"}}});
        publish(r, {"libbase", "1.0", {}, {{"usr/lib/libbase.so", "base"}}});
        publish(r, {"solo", "1.0", {}, {{"usr/share/solo/readme", "solo"}}});
        publish(r, {"pair", "1.0", {"solo"}, {{"usr/share/pair/readme", "pair"}}});
        // The middle package of three cannot be installed: one of its files needs a
        // directory where its dependency installs a file.
        publish(r, {"top", "1.0", {"mid"}, {{"usr/share/top", "top"}}});
        publish(r, {"mid", "1.0", {"leaf"}, {{"usr/share/mid", "mid"}, {"usr/share/leaf/inside", "x"}}});
        publish(r, {"leaf", "1.0", {}, {{"usr/share/leaf", "leaf"}}});
        // These two need each other, so no order can put each dependency before its dependent.
        publish(r, {"ring-a", "1.0", {"ring-b"}, {{"usr/share/ring-a", "a"}}});
        publish(r, {"ring-b", "1.0", {"ring-a"}, {{"usr/share/ring-b", "b"}}});
        python = std::make_unique<HttpServer>(HttpServer::Kind::Python, r);
    }
    static void TearDownTestSuite()
    {
        // The server goes before the directory it serves.
        python.reset();
        repo.reset();
    }

    // The port is part of the URL, so this can be written only once the suite's server exists. A
    // test that wants another server or database calls writePkgYml again, which replaces this
    // configuration for its later runs.
    void SetUp() override { writePkgYml(configDir, database, python->url(), (work / "cache").string()); }

    // With the default empty input a prompt meets end of input and counts as a refusal with status
    // 2. A test that passes no input and expects status 0 therefore also shows that no question
    // had to be answered.
    CvpmRun cvpm(std::vector<std::string> args, const std::string& input = "") const
    {
        // The options go in front, so the caller's list can start with the operation, as in
        // {"install", "app"}.
        args.insert(args.begin(), {"--config", configDir.string(), "--prefix", root.string()});
        CvpmOptions options;
        options.input = input;
        return runCvpm(args, options);
    }

    std::string listed() const
    {
        // A run of its own, so the answer comes from what the earlier run stored on disk. The
        // output is one package name per line, and an empty string means nothing is installed.
        const CvpmRun run = cvpm({"list"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run.out;
    }

    // Joined as strings because the path operator "/" would drop root when its right side is
    // absolute.
    fs::path logDir() const { return root.string() + database + ".logs"; }

    static std::unique_ptr<ScratchDir> repo;
    static std::unique_ptr<HttpServer> python;
    // Must stay the first of these members: the two paths below are built from it, and members are
    // initialised in the order they are declared.
    ScratchDir work{"cvpm-cli-test-"};
    fs::path configDir = work / "config";
    // Only a path; the fixture does not create the directory, so a test can tell whether a run
    // did.
    fs::path root = work / "root";
};

std::unique_ptr<ScratchDir> cvpmCli::repo;
std::unique_ptr<HttpServer> cvpmCli::python;

TEST_F(cvpmCli, HelpNeedsNoConfiguration)
{
    CvpmOptions options;
    // Both the variable and -c name a directory that does not exist, so the run can succeed only
    // if help does not depend on reading a configuration.
    options.environment["CVPM_CONFIG"] = (work / "missing").string();
    const CvpmRun run = runCvpm({"--help", "-c", (work / "missing").string()}, options);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, readFile(dataDir() + "/usage.txt"));
    // The length is fixed here as well, so a changed usage text has to be acknowledged in this
    // test even when usage.txt matches the output.
    EXPECT_EQ(run.out.size(), 1065u);
    EXPECT_EQ(run.err, "");
}

TEST_F(cvpmCli, ErrorsAreReportedOnceWithStatusOne)
{
    // Has three of the fields and leaves out pkgRepoCachePath, the one that the "key missing" row
    // expects to be named.
    writeFile(work / "partial" / "pkg.yml", "database: x\nshareDir: y\npkgRepoUrl: z\n");
    const std::string partial = (work / "partial").string();
    const std::string missing = (work / "missing").string();
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> environment;
        std::string message; // the text after "Error: "
        // True compares the whole of standard error. False is for messages whose full wording is
        // not fixed here: the path, the beginning, the ending and the number of lines are checked
        // instead.
        bool exact;
    } rows[] = {
        {"no arguments", {}, {}, "Missing or unknown operation. Use cvpm install <package> or --help.", true},
        {"unknown option beside help", {"--help", "--bogus"}, {}, "Unknown option: --bogus", true},
        {"list with a package", {"list", "x"}, {}, "List does not accept a package argument.", true},
        {"key missing", {"-c", partial, "list"}, {}, "Missing required field 'pkgRepoCachePath' in " + partial + "/pkg.yml",
         true},
        {"no pkg.yml", {"-c", missing, "list"}, {}, missing + "/pkg.yml", false},
        {"variable names the directory", {"list"}, {{"CVPM_CONFIG", missing}}, missing + "/pkg.yml", false},
        {"option wins over variable", {"-c", missing, "list"}, {{"CVPM_CONFIG", configDir.string()}},
         missing + "/pkg.yml", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CvpmOptions options;
        options.environment = row.environment;
        // Called directly, since the fixture's helper would add --config and --prefix and so spoil
        // the rows about missing arguments and about where the configuration comes from.
        const CvpmRun run = runCvpm(row.args, options);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        if (row.exact) {
            EXPECT_EQ(run.err, "Error: " + row.message + "\n" + helpLine);
        } else {
            EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
            EXPECT_TRUE(contains(run.err, row.message)) << run.err;
            EXPECT_TRUE(run.err.ends_with("\n" + helpLine)) << run.err;
            // One line for the error and one for the help hint; a message reported twice would
            // make more.
            EXPECT_EQ(linesOf(run.err).size(), 2u) << run.err;
        }
    }
}

TEST_F(cvpmCli, EmptyConfigVariableMeansTheSystemDirectory)
{
    // With a real configuration there the run might succeed, and the result would depend on the
    // machine.
    if (fs::exists("/etc/cvpm/pkg.yml")) {
        GTEST_SKIP() << "this machine has a real /etc/cvpm/pkg.yml";
    }
    CvpmOptions options;
    // Set but empty, which must act like an unset variable and not like a path to the current
    // directory.
    options.environment["CVPM_CONFIG"] = "";
    const CvpmRun run = runCvpm({"list"}, options);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(contains(run.err, "/etc/cvpm/pkg.yml")) << run.err;
}

TEST_F(cvpmCli, ListWithoutDatabaseTouchesNothing)
{
    CvpmOptions options;
    options.environment["CVPM_CONFIG"] = configDir.string();
    const CvpmRun run = runCvpm({"--prefix", root.string(), "-l"}, options);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    // Nothing has created root before this run, so its absence covers the database, the logs and
    // every parent directory at once.
    EXPECT_FALSE(fs::exists(root)) << "neither a database nor a log directory may appear";
}

TEST_F(cvpmCli, InstallsDependenciesFirstAfterConfirmationAndLogsEveryLine)
{
    const CvpmRun run = cvpm({"install", "app"}, "y\n");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");

    const auto lines = linesOf(run.err);
    const fs::path log = logPathOf(run);
    EXPECT_EQ(log.parent_path(), logDir());
    EXPECT_EQ(lines[1], "Resolving requested package and dependencies...");
    // The count and the names cover the dependencies, indirect ones included; the question adds
    // the requested package, so 3 becomes 4.
    EXPECT_TRUE(contains(run.err, "\nThis package requires 3 packages: libbar, libbase, libfoo\n"
                                  "Are you sure you want to install 4 packages? [y/N] "))
        << run.err;
    std::vector<std::string> progress;
    for (const auto& line : lines) {
        // The first one follows the prompt on the same line.
        const auto at = line.find("] Installing ");
        if (at != std::string::npos) {
            // The prompt ends without a newline and piped input is not echoed, so one line reads
            // "... [y/N] [1/4] Installing libbar 1.0". Searching backwards from the "]" before
            // "Installing" finds the bracket of "[1/4]" and not that of "[y/N]".
            progress.push_back(line.substr(line.rfind('[', at)));
        }
    }
    // The dependencies force libbase before libfoo and app to the end. They leave the place of
    // libbar open, but this list fixes it too.
    EXPECT_EQ(progress, (std::vector<std::string>{"[1/4] Installing libbar 1.0", "[2/4] Installing libbase 1.0",
                                                  "[3/4] Installing libfoo 1.0", "[4/4] Installing app 1.0"}));
    EXPECT_EQ(lines.back(), "SUCCESS: operation completed.");
    // The comparison is of the complete text, so it includes the line that names the log and the
    // prompt.
    EXPECT_EQ(readFile(log), run.err) << "every line on standard error must be in the log";
    EXPECT_EQ(fs::status(log).permissions(), static_cast<fs::perms>(0600));
    EXPECT_EQ(fs::status(logDir()).permissions(), static_cast<fs::perms>(0700));

    EXPECT_EQ(readFile(root / "usr/bin/app"), "#!/bin/sh\necho app\n");
    EXPECT_EQ(readFile(root / "usr/lib/libbase.so"), "base");
    EXPECT_EQ(listed(), "app\nlibbar\nlibbase\nlibfoo\n");
    // The downloaded archive stays in the cache after installing, under platform, name and
    // version.
    EXPECT_TRUE(fs::is_regular_file(work / "cache/linux/app/1.0/app-1.0-x64.cvpm.tar.bz2"));
}

TEST_F(cvpmCli, OnlyYesInAnyCaseConfirms)
{
    // The whole line has to match: a leading space or further words decline. A last line without a
    // newline is still an answer, but end of input with no text is not.
    const struct {
        const char* input;
        bool accepted;
    } rows[] = {
        {"y\n", true},   {"Y\n", true},  {"yes\n", true},       {"YES\n", true}, {"y", true},
        {"\n", false},   {"n\n", false}, {" y\n", false},       {"yes please\n", false},
        {"", false},
    };
    for (const auto& row : rows) {
        // Prints the input with its newline escaped, so that rows such as "y" and "y\n" can be
        // told apart in a failure message.
        SCOPED_TRACE(testing::PrintToString(std::string(row.input)));
        // The database lies below root, so this forgets the packages of the previous row.
        // Otherwise solo would count as installed and the question would not be asked.
        fs::remove_all(root);
        const CvpmRun run = cvpm({"install", "pair"}, row.input);
        EXPECT_TRUE(contains(run.err, "This package requires 1 packages: solo\n"
                                      "Are you sure you want to install 2 packages? [y/N] "))
            << run.err;
        EXPECT_EQ(readFile(logPathOf(run)), run.err);
        if (row.accepted) {
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(listed(), "pair\nsolo\n");
        } else {
            // Declining has a status of its own, different from 1 for a failure.
            EXPECT_EQ(run.exitCode, 2) << run.err;
            EXPECT_TRUE(run.err.ends_with("[y/N] CANCELLED: no packages installed or removed.\n")) << run.err;
            EXPECT_FALSE(contains(run.err, "] Installing "));
            EXPECT_EQ(listed(), "");
            // Root itself does exist by now, because the log is written below it even when the
            // answer is no.
            EXPECT_FALSE(fs::exists(root / "usr"));
        }
    }
}

TEST_F(cvpmCli, SamePackageAgainIsSkippedUnlessReinstalled)
{
    ASSERT_EQ(cvpm({"install", "pair"}, "y\n").exitCode, 0);
    const std::string skipPair = "Skipping package pair 1.0 because installed version 1.0 is the same or newer";

    CvpmRun again = cvpm({"install", "pair"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    // A skipped package is still counted and announced as [1/1]; the skip message is what tells
    // the two cases apart.
    EXPECT_TRUE(contains(again.err, "\n[1/1] Installing pair 1.0\n")) << again.err;
    EXPECT_TRUE(contains(again.err, skipPair)) << again.err;
    EXPECT_FALSE(contains(again.err, "Are you sure")) << "installed dependencies are no reason to ask";

    // The files are deleted without cvpm knowing, so the database still lists both packages and a
    // file that comes back shows which one was really installed again.
    fs::remove(root / "usr/share/pair/readme");
    fs::remove(root / "usr/share/solo/readme");
    CvpmRun reinstall = cvpm({"install", "--reinstall", "pair"});
    EXPECT_EQ(reinstall.exitCode, 0) << reinstall.err;
    EXPECT_TRUE(contains(reinstall.err, "\n[1/1] Installing pair 1.0\n")) << reinstall.err;
    EXPECT_FALSE(contains(reinstall.err, "Skipping package")) << reinstall.err;
    EXPECT_TRUE(fs::exists(root / "usr/share/pair/readme")) << "the requested package is restored";
    EXPECT_FALSE(fs::exists(root / "usr/share/solo/readme")) << "an installed dependency is left alone";
}

TEST_F(cvpmCli, UninstallRemovesDependentsFirstAfterConfirmation)
{
    ASSERT_EQ(cvpm({"install", "app"}, "y\n").exitCode, 0);
    // Dependents are followed through: libfoo needs libbase and app needs libfoo, which makes two,
    // or three with libbase itself. libbar is a dependency of app, not a dependent of libbase, and
    // is not counted.
    const std::string prompt = "This package is required by 2 packages: app, libfoo\n"
                               "Are you sure you want to delete 3 packages? [y/N] ";

    const CvpmRun declined = cvpm({"uninstall", "libbase"}, "no\n");
    EXPECT_EQ(declined.exitCode, 2);
    EXPECT_TRUE(contains(declined.err, prompt)) << declined.err;
    EXPECT_EQ(listed(), "app\nlibbar\nlibbase\nlibfoo\n");

    const CvpmRun run = cvpm({"-D", "libbase"}, "yes\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(contains(run.err, prompt)) << run.err;
    EXPECT_TRUE(run.err.ends_with("SUCCESS: operation completed.\n"));
    EXPECT_EQ(readFile(logPathOf(run)), run.err);
    // app needed libbar too, but removing app does not take its remaining dependencies with it.
    EXPECT_EQ(listed(), "libbar\n");
    EXPECT_FALSE(fs::exists(root / "usr/bin/app"));
    EXPECT_TRUE(fs::exists(root / "usr/lib/libbar.so"));

    // Nothing installed needs libbar any more, so this removal asks no question and needs no
    // input.
    const CvpmRun last = cvpm({"--uninstall", "libbar"});
    EXPECT_EQ(last.exitCode, 0) << last.err;
    EXPECT_FALSE(contains(last.err, "Are you sure"));
    EXPECT_EQ(listed(), "");
}

TEST_F(cvpmCli, FailureIsLoggedThenReportedOnTheTerminalOnly)
{
    const CvpmRun run = cvpm({"uninstall", "ghost"});
    EXPECT_EQ(run.exitCode, 1);
    // The failure is written twice on standard error: first as the FAILED text, which the log gets
    // too, then as the Error text, which is for the terminal alone.
    const std::string logged = "FAILED: Package not found: ghost\n" + laterLine;
    const std::string reported = "Error: Package not found: ghost\n" + helpLine;
    EXPECT_TRUE(run.err.ends_with(logged + reported)) << run.err;
    // Cutting the Error text off the end leaves exactly what the log should hold.
    EXPECT_EQ(readFile(logPathOf(run)), run.err.substr(0, run.err.size() - reported.size()));
}

TEST_F(cvpmCli, LogPathLineEscapesQuotesAndBackslashes)
{
    // The directory name contains one double quote and ends in one backslash, the two characters
    // that would make the quoted path ambiguous.
    const fs::path oddRoot = work / "odd \"root\\";
    const CvpmRun run = runCvpm({"--config", configDir.string(), "--prefix", oddRoot.string(), "uninstall", "ghost"});
    EXPECT_EQ(run.exitCode, 1);
    const std::string firstLine = linesOf(run.err).at(0);
    // The same path as it should be printed, with a backslash put before the quote and before the
    // backslash.
    const std::string dir = work.path().string() + "/odd \\\"root\\\\" + database + ".logs/";
    ASSERT_TRUE(firstLine.starts_with("Operation log: \"" + dir)) << firstLine;
    ASSERT_TRUE(firstLine.ends_with(".log\"")) << firstLine;
    // The text before the directory, from "Operation log: " through the opening quote, is 16
    // characters long. Taking off those, the directory and the closing quote, 17 characters plus
    // the directory in all, leaves the file name with its ".log".
    const std::string name = firstLine.substr(16 + dir.size(), firstLine.size() - 17 - dir.size());
    // With nothing escaped in the name, it can be used as it stands to open the file below the
    // real, unescaped directory.
    EXPECT_EQ(name.find_first_of("\\\""), std::string::npos) << name;
    EXPECT_EQ(readFile(oddRoot.string() + database + ".logs/" + name), run.err.substr(0, run.err.find("Error: ")));
}

TEST_F(cvpmCli, FailureOfTheSecondOfThreeKeepsTheFirst)
{
    // The order is leaf, mid, top. leaf installs usr/share/leaf as a file, and mid then needs a
    // directory of that name for usr/share/leaf/inside.
    const CvpmRun run = cvpm({"install", "top"}, "y\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(contains(run.err, "[2/3] Installing mid 1.0\n")) << run.err;
    EXPECT_FALSE(contains(run.err, "[3/3]")) << run.err;
    EXPECT_TRUE(contains(run.err, "\nFAILED: ")) << run.err;
    EXPECT_TRUE(contains(run.err, laterLine + "Error: ")) << run.err;
    EXPECT_TRUE(run.err.ends_with(helpLine));
    // Each package stands on its own: the failure of mid undoes mid, not the leaf that was
    // finished before it.
    EXPECT_EQ(listed(), "leaf\n");
    EXPECT_TRUE(fs::exists(root / "usr/share/leaf"));
    EXPECT_FALSE(fs::exists(root / "usr/share/mid")) << "the failed package's files are rolled back";
}

TEST_F(cvpmCli, DependencyCycleInstallsNothing)
{
    // The answer is supplied so that a question, if one were asked, would be accepted; the run
    // must stop because of the cycle and not because of a refusal.
    const CvpmRun run = cvpm({"install", "ring-a"}, "y\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(contains(run.err, "\nFAILED: ")) << run.err;
    EXPECT_FALSE(contains(run.err, "Are you sure")) << "ordering fails before any question";
    EXPECT_FALSE(contains(run.err, "] Installing ")) << run.err;
    EXPECT_EQ(listed(), "");
}

TEST_F(cvpmCli, InstalledOlderDependencyIsLeftAsItIs)
{
    // A repository of its own, because the newer base published below would otherwise be seen by
    // the other tests of the suite.
    ScratchDir own("cvpm-cli-own-repo-");
    publish(own.path(), {"base", "1.0", {}, {{"usr/share/base", "one"}}});
    publish(own.path(), {"user", "1.0", {"base"}, {{"usr/share/user", "user"}}});
    const HttpServer server(HttpServer::Kind::Python, own.path());
    writePkgYml(configDir, database, server.url(), (work / "cache").string());
    ASSERT_EQ(cvpm({"install", "base"}).exitCode, 0);

    // Published while the server runs, so the next run can find 2.0 in the repository although 1.0
    // is installed.
    publish(own.path(), {"base", "2.0", {}, {{"usr/share/base", "two"}}});
    const CvpmRun run = cvpm({"install", "user"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // base counts as satisfied by the installed 1.0, which leaves one package to install and
    // nothing to confirm.
    EXPECT_TRUE(contains(run.err, "\n[1/1] Installing user 1.0\n")) << run.err;
    EXPECT_FALSE(contains(run.err, "Are you sure"));
    EXPECT_EQ(readFile(root / "usr/share/base"), "one") << "only the requested package is compared by version";
    EXPECT_EQ(listed(), "base\nuser\n");
}

TEST_F(cvpmCli, UnsafeLogDirectoryStopsTheRunBeforeAnythingIsTouched)
{
    const struct {
        const char* name;
        fs::perms mode;
        bool otherOwner;
    } rows[] = {
        {"writable by others", static_cast<fs::perms>(0777), false},
        {"writable by the group", static_cast<fs::perms>(0770), false},
        {"owned by another user", static_cast<fs::perms>(0700), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Giving a directory to another user takes root's rights, so an ordinary user skips this
        // row.
        if (row.otherOwner && !Corvane::Test::runningAsRoot()) {
            continue;
        }
        // Also removes the mode and the owner that the previous row gave the log directory.
        fs::remove_all(root);
        fs::create_directories(logDir());
        // Set explicitly, because the umask would otherwise take bits away from a newly created
        // directory.
        fs::permissions(logDir(), row.mode);
        if (row.otherOwner) {
            ASSERT_EQ(::chown(logDir().c_str(), 65534, 65534), 0);
        }
        const CvpmRun run = cvpm({"install", "solo"}, "y\n");
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "Error: Operation log directory must be owned by the invoking user and not writable by "
                           "others: " + logDir().string() + "\n" + helpLine);
        EXPECT_TRUE(fs::is_empty(logDir()));
        EXPECT_FALSE(fs::exists(root / "usr"));
        EXPECT_FALSE(fs::exists(root.string() + database));
        // The cache lies outside root and is not cleared between rows, so a download in an earlier
        // row would show up here as well.
        EXPECT_FALSE(fs::exists(work / "cache")) << "nothing may be downloaded";
    }
}

TEST_F(cvpmCli, RunWhileAnotherHoldsTheLockFailsAtOnceWithoutALog)
{
    // Puts the database and the log directory in place, so that there are logs to count and a
    // package for "uninstall" and "list" to work on.
    ASSERT_EQ(cvpm({"install", "solo"}).exitCode, 0);
    Corvane::Linux::PkgConfig config;
    config.loadConfig(configDir.string());
    // The lock is taken in the test's own process while the runs are children, so they really
    // compete for it. The holder reads the same pkg.yml and is given the same root before locking,
    // because those decide which database is locked. It stays in scope for the whole loop.
    Corvane::Linux::PackageManager holder(config, false);
    holder.setInstallPrefix(root.string());
    holder.lockDatabase();
    // Builds a new iterator for each count, since a directory iterator can be walked only once.
    const auto logCount = [&] { return std::distance(fs::directory_iterator(logDir()), fs::directory_iterator()); };
    const auto logsBefore = logCount();

    const struct {
        const char* name;
        std::vector<std::string> args;
    } rows[] = {
        {"install", {"install", "pair"}},
        {"uninstall", {"uninstall", "solo"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CvpmRun run = cvpm(row.args, "y\n");
        EXPECT_EQ(run.exitCode, 1);
        // The whole output is compared, so there is no "Operation log" line and no question: the
        // lock is tried before either.
        EXPECT_EQ(run.err, "Error: Another run holds the package database lock: " + root.string() + database +
                               ".lock\n" + helpLine);
        EXPECT_EQ(logCount(), logsBefore) << "the losing run leaves no log";
        EXPECT_FALSE(fs::exists(work / "cache/linux/pair")) << "nothing may be downloaded";
        // Listing takes no lock.
        EXPECT_EQ(listed(), "solo\n");
        EXPECT_TRUE(fs::exists(root / "usr/share/solo/readme"));
    }
}

TEST_F(cvpmCli, LocalArchiveTakesItsDependenciesFromTheRepository)
{
    packArchive({"local", "2.0", {"solo"}, {{"opt/local/data", "local"}}}, work / "dist" / "local.tar.bz2");
    CvpmOptions options;
    options.input = "y\n";
    // The archive is named relative to this directory, which becomes the child's and not the
    // test's.
    options.workingDir = work.path();
    const CvpmRun run = runCvpm({"-c", configDir.string(), "-r", root.string(), "-i", "-f", "dist/local.tar.bz2"},
                                options);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // No newline before this one because it follows the prompt on the same line; the second
    // progress line starts a line of its own.
    const auto first = run.err.find("[1/2] Installing solo 1.0\n");
    const auto second = run.err.find("\n[2/2] Installing local 2.0\n");
    EXPECT_NE(first, std::string::npos) << run.err;
    EXPECT_NE(second, std::string::npos) << run.err;
    // Means something only together with the two checks above: a missing second line gives npos,
    // the largest value, and would pass here.
    EXPECT_LT(first, second);
    // The archive was given as a relative path but is reported as an absolute one.
    EXPECT_TRUE(contains(run.err, "Installing package \"" + (work / "dist/local.tar.bz2").string() + "\""))
        << run.err;
    EXPECT_EQ(listed(), "local\nsolo\n");
}

TEST_F(cvpmCli, ArchivesThatCannotBeInspectedFail)
{
    ScratchDir staging("cvpm-nometa-");
    // A packed tree with a file in it but no package.yml, so the archive itself can be read and
    // only the description is missing.
    writeFile(staging / "files" / "x", "x");
    Corvane::Test::packDirectory(staging.path(), work / "nometa.tar.bz2");
    writeFile(work / "text.tar.bz2", "not an archive");
    const struct {
        const char* name;
        fs::path archive;
        std::string failure; // the start of the FAILED line's message
    } rows[] = {
        {"missing file", work / "absent.tar.bz2", "Failed to inspect package '" + (work / "absent.tar.bz2").string() + "'"},
        {"not an archive", work / "text.tar.bz2", "Failed to inspect package '" + (work / "text.tar.bz2").string() + "'"},
        {"no package.yml", work / "nometa.tar.bz2", "bad file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CvpmRun run = cvpm({"install", "--file", row.archive.string()});
        EXPECT_EQ(run.exitCode, 1);
        // The FAILED line has to follow the resolving line directly, so the run stops before any
        // question or progress line.
        EXPECT_TRUE(contains(run.err, "Resolving requested package and dependencies...\nFAILED: " + row.failure))
            << run.err;
        EXPECT_EQ(listed(), "");
    }
}

TEST_F(cvpmCli, RelativePrefixAndRelativeDatabase)
{
    CvpmOptions options;
    options.workingDir = work.path();
    // The prefix is taken relative to the child's working directory, and the log path is still
    // reported as an absolute one.
    const CvpmRun run = runCvpm({"-c", configDir.string(), "-r", "rel/root", "install", "solo"}, options);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(fs::exists(work / "rel/root/usr/share/solo/readme"));
    EXPECT_EQ(logPathOf(run).parent_path(), work / ("rel/root" + database + ".logs"));

    // A relative database belongs to the working directory: it ends up at db/packages.db there and
    // not below rel/other. The package's files still go below the prefix.
    writePkgYml(configDir, "db/packages.db", python->url(), "cache");
    const CvpmRun relative = runCvpm({"-c", configDir.string(), "-r", "rel/other", "install", "solo"}, options);
    EXPECT_EQ(relative.exitCode, 0) << relative.err;
    EXPECT_TRUE(fs::exists(work / "rel/other/usr/share/solo/readme"));
    EXPECT_EQ(logPathOf(relative).parent_path(), work / "db/packages.db.logs") << "a relative database is not re-rooted";
}

TEST_F(cvpmCli, SelfSignedRepositoryIsRefused)
{
    // Serves the same directory as the suite's server, so solo is available and the way of
    // connecting is what differs.
    const HttpServer tls(HttpServer::Kind::NginxTls, repo->path());
    writePkgYml(configDir, database, tls.url(), (work / "cache").string());
    const CvpmRun run = cvpm({"install", "solo"}, "y\n");
    EXPECT_EQ(run.exitCode, 1);
    // index.html is the first thing asked for, so the refusal comes before any package is fetched.
    // The reason after the colon is left open.
    EXPECT_TRUE(contains(run.err, "\nFAILED: Failed to fetch '" + tls.url() + "/index.html': ")) << run.err;
    EXPECT_FALSE(fs::exists(work / "cache"));
    EXPECT_FALSE(fs::exists(root / "usr"));
}

TEST_F(cvpmCli, InstallsFromNginx)
{
    const HttpServer nginx(HttpServer::Kind::Nginx, repo->path());
    // The slash added at the end checks that a repository URL works in that form as well.
    writePkgYml(configDir, database, nginx.url() + "/", (work / "cache").string());
    const CvpmRun run = cvpm({"install", "app"}, "y\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(listed(), "app\nlibbar\nlibbase\nlibfoo\n");
}

} // namespace
