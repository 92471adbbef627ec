// The cvpm program against repositories that are odd in one way each: a dependency the
// repository lacks, archives that describe another package than their place, empty and
// refused directories, an oversized listing, and configurations with relative or empty
// values.
#include "tests/common/httpServer.h"
#include "tests/common/testSupport.h"
#include "tests/cvpm/cvpmTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace fs = std::filesystem;
using Corvane::Test::HttpServer;
using Corvane::Test::ScratchDir;
using Corvane::Test::contains;
using Corvane::Test::readFile;
using Corvane::Test::writeFile;
using namespace Corvane::Test::Cvpm;

namespace {

// The path is absolute, yet the tests count on it being taken below --prefix: the loops further
// down delete root and then expect an installation that knows no packages.
const std::string database = "/var/lib/cvpm/packages.db";
// The layout is OS directory, package, version, then an archive name made of name, version and
// architecture. The same relative path serves below the repository directory, after the server's
// address and below the cache.
const std::string archivePlace = "linux/foo/1.0/foo-1.0-x64.cvpm.tar.bz2";

// A repository of the test's own, served by python3's http.server, a configuration and
// an installation root.
class cvpmRepository : public testing::Test {
protected:
    // A derived fixture that overrides this without calling it has no pkg.yml yet, so its tests
    // have to call useServer() or writePkgYml() before the first cvpm().
    void SetUp() override { useServer(python); }

    // Writes pkg.yml anew in the same configDir. A test can therefore change servers between two
    // runs while the installation root and the cache stay as they are.
    void useServer(const HttpServer& server) { writePkgYml(configDir, database, server.url(), cache.string()); }

    // With the default empty input there is no answer to a question. Runs that install further
    // packages pass "y\n", and a run that succeeds without it shows that no confirmation was
    // needed.
    CvpmRun cvpm(std::vector<std::string> args, const std::string& input = "") const
    {
        // The options go in front of the caller's arguments, so {"install", "foo"} becomes
        // --config DIR --prefix ROOT install foo. Callers start with the operation.
        args.insert(args.begin(), {"--config", configDir.string(), "--prefix", root.string()});
        CvpmOptions options;
        options.input = input;
        // Relative paths from a configuration end up in the scratch directory this way. The tests
        // on relative and empty values depend on it.
        options.workingDir = work.path();
        return runCvpm(args, options);
    }

    // Gives the installed names, one per line and without versions. EXPECT records a failing run
    // but lets the caller go on, so a broken list shows up as a second failure in the caller's
    // comparison.
    std::string listed() const
    {
        const CvpmRun run = cvpm({"list"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run.out;
    }

    // The order of these members matters. They are initialised from top to bottom, so repo exists
    // before python serves it and work exists before the paths built from it. Destruction runs the
    // other way, so the server goes before its directory.
    ScratchDir repo{"cvpm-repository-repo-"};
    ScratchDir work{"cvpm-repository-test-"};
    fs::path configDir = work / "config";
    // A path alone at this point: neither root nor cache is created by the fixture, which the
    // check of the working directory's contents in the empty-value test relies on.
    fs::path root = work / "root";
    fs::path cache = work / "cache";
    HttpServer python{HttpServer::Kind::Python, repo.path()};
};

// The dependency gets into the installation by way of a local file, so the repository has no trace
// of it. Installing something that needs it must then be satisfied by what is installed.
TEST_F(cvpmRepository, InstalledDependencyThatTheRepositoryLacksIsUsedAsInstalled)
{
    // Packed into work and not published, which is what keeps locallib out of the repository's
    // listing.
    packArchive({"locallib", "1.0", {}, {{"usr/lib/locallib", "local"}}}, work / "locallib.tar.bz2");
    ASSERT_EQ(cvpm({"install", "--file", (work / "locallib.tar.bz2").string()}).exitCode, 0);
    publish(repo.path(), {"usesloc", "1.0", {"locallib"}, {{"usr/bin/usesloc", "uses"}}});
    publish(repo.path(), {"needsgone", "1.0", {"gone"}, {{"usr/bin/needsgone", "needs"}}});

    const CvpmRun run = cvpm({"install", "usesloc"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The two lines must follow each other directly, so nothing is reported between resolving
    // locallib and installing. The count is [1/1] because the installed dependency is not part of
    // the work.
    EXPECT_TRUE(contains(run.err, "\nResolving locallib...\n[1/1] Installing usesloc 1.0\n")) << run.err;
    EXPECT_FALSE(contains(run.err, "Using the installed")) << "the repository is not asked for locallib";
    EXPECT_TRUE(contains(run.err, "\n[1/1] Installing usesloc 1.0\n")) << run.err;
    // One package is installed and it is the one asked for, so there is nothing to confirm. The
    // run had no input to answer with either.
    EXPECT_FALSE(contains(run.err, "Are you sure"));
    EXPECT_EQ(listed(), "locallib\nusesloc\n");
    EXPECT_EQ(readFile(root / "usr/lib/locallib"), "local");

    // A dependency that is neither installed nor in the repository still fails the run.
    const CvpmRun missing = cvpm({"install", "needsgone"}, "y\n");
    // The run had its "y" ready, so the failure cannot come from an unanswered question.
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(contains(missing.err, "\nFAILED: Package 'gone' was not found in repository '" + python.url() + "'\n"))
        << missing.err;
    // The list is the same as before the failed run, so needsgone was not installed ahead of its
    // missing dependency.
    EXPECT_EQ(listed(), "locallib\nusesloc\n");
}

// One row per way in which an archive can disagree with the directory it lies in. The place stays
// linux/foo/1.0 throughout, and what the archive says about itself varies.
struct MislabelCase {
    const char* name;
    SamplePackage described; // what the archive at linux/foo/1.0 says it is
    std::string requested;   // the package the run asks for
    std::string description; // how the refusal puts both
};

// GoogleTest finds this function by the argument's type and prints the row's name in failure
// messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const MislabelCase& row, std::ostream* out)
{
    *out << row.name;
}

// The message puts the archive's own description first and the expected package second. An archive
// of base 2.0 in foo's place gives "base 2.0, not foo 1.0". The OS is named when it is the OS that
// differs, as in the bsd row. In the last row app is requested, and the message still speaks of
// foo, the dependency that was looked up.
const MislabelCase mislabelCases[] = {
    {"AnotherName", {"base", "2.0", {}, {{"usr/share/base", "impostor"}}}, "foo", "base 2.0, not foo 1.0"},
    {"AnotherVersion", {"foo", "2.0", {}, {{"usr/share/foo", "foo"}}}, "foo", "foo 2.0, not foo 1.0"},
    {"AnotherOs", {"foo", "1.0", {}, {{"usr/share/foo", "foo"}}, "bsd"}, "foo", "foo 1.0 for bsd, not foo 1.0 for linux"},
    {"AsADependency", {"base", "2.0", {}, {{"usr/share/base", "impostor"}}}, "app", "base 2.0, not foo 1.0"},
};

// The combination adds the parameter to the repository fixture. TEST_P needs a class of its own
// here, since a fixture without the parameter interface cannot serve it.
class cvpmMislabelledArchive : public cvpmRepository, public testing::WithParamInterface<MislabelCase> {};

// Checks the refusal from three sides: the message, the untouched installation, and the cache,
// which a later run would otherwise read the wrong archive from.
TEST_P(cvpmMislabelledArchive, IsRefusedBeforeAnythingIsInstalledAndNotCached)
{
    const MislabelCase& row = GetParam();
    // base 1.0 is installed first so that an impostor has something to overwrite. Two of the
    // archives describe base 2.0 with the same file and the content "impostor", which the check
    // for "one" below would reveal.
    publish(repo.path(), {"base", "1.0", {}, {{"usr/share/base", "one"}}});
    ASSERT_EQ(cvpm({"install", "base"}).exitCode, 0);
    // packArchive() takes the target path, so the description and the place can disagree.
    // publish() gets no path for the archive, just the repository and the package.
    packArchive(row.described, repo / archivePlace);
    publish(repo.path(), {"app", "1.0", {"foo"}, {{"usr/bin/app", "app"}}});

    // The answer is needed when app is requested, which brings foo along. For foo alone there is
    // no dependency to confirm.
    const CvpmRun run = cvpm({"install", row.requested}, "y\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(contains(run.err, "\nFAILED: Package archive '" + python.url() + "/" + archivePlace + "' describes " +
                                      row.description + "\n"))
        << run.err;
    // The leading bracket matches the end of a progress count such as "[1/2]", so the check holds
    // whatever the number of packages.
    EXPECT_FALSE(contains(run.err, "] Installing ")) << run.err;
    EXPECT_EQ(readFile(root / "usr/share/base"), "one");
    EXPECT_EQ(listed(), "base\n");
    EXPECT_FALSE(fs::exists(cache / archivePlace)) << "the refused archive stays out of the cache";
}

// The name function makes test names such as AnotherOs/0 unnecessary. GoogleTest requires these
// names to be unique and made of letters, digits and underscores, which limits what a new row may
// be called.
INSTANTIATE_TEST_SUITE_P(cvpm, cvpmMislabelledArchive, testing::ValuesIn(mislabelCases),
                         [](const testing::TestParamInfo<MislabelCase>& row) { return row.param.name; });

// With --file there is no place in a repository to compare with. The file name claims other-name
// 1.0, and the package is nevertheless installed under the name inside the archive.
TEST_F(cvpmRepository, LocalArchiveIsTakenAsItDescribesItself)
{
    packArchive({"named", "3.0", {}, {{"usr/share/named", "n"}}}, work / "other-name-1.0.tar.bz2");
    const CvpmRun run = cvpm({"install", "--file", (work / "other-name-1.0.tar.bz2").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(listed(), "named\n");
}

// An empty directory and one that the server refuses (403) at the top of the
// repository list no packages; one whose server cannot be reached still fails.
class cvpmOddOsDirectories : public cvpmRepository {
protected:
    // The base SetUp() is left out on purpose of the tests here, which choose their own server and
    // call useServer() themselves. The three extra directories hold nothing, so hello below linux
    // is the one package to be found.
    void SetUp() override
    {
        publish(repo.path(), {"hello", "1.0", {}, {{"usr/share/hello", "hello"}}});
        for (const char* directory : {"emptyos", "forbidden", "unreachable"}) {
            fs::create_directories(repo / directory);
        }
    }
};

TEST_F(cvpmOddOsDirectories, EmptyOrRefusedDirectoriesListNoPackages)
{
    // Without the redirect of the next test this would be one more empty directory. fs::remove
    // deletes a directory only when it is empty.
    fs::remove(repo / "unreachable");
    for (const auto kind : {HttpServer::Kind::Python, HttpServer::Kind::Nginx}) {
        SCOPED_TRACE(kind == HttpServer::Kind::Python ? "python" : "nginx");
        // Starts each round without installed packages. Otherwise hello from the first round would
        // still be there, and the list after the second would prove nothing.
        fs::remove_all(root);
        // The refusal is an nginx rule. In the Python round "forbidden" is just another empty
        // directory, and the same result is expected of both. The server lives for one round of
        // the loop.
        const HttpServer server(kind, repo.path(),
                                kind == HttpServer::Kind::Nginx ? "location /forbidden { return 403; }\n" : "");
        useServer(server);
        const CvpmRun run = cvpm({"install", "hello"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(listed(), "hello\n");
    }
}

TEST_F(cvpmOddOsDirectories, ServerThatCannotBeReachedStillFails)
{
    // The two other directories go, so a failure can come from /unreachable and nowhere else.
    fs::remove(repo / "emptyos");
    fs::remove(repo / "forbidden");
    // Port 1 on the loopback device: nothing listens there, the connection is refused.
    const HttpServer nginx(HttpServer::Kind::Nginx, repo.path(),
                           "location /unreachable { return 302 http://127.0.0.1:1/; }\n");
    useServer(nginx);
    const CvpmRun run = cvpm({"install", "hello"});
    EXPECT_EQ(run.exitCode, 1);
    // The error names the address that cvpm asked for, not the target of the redirect, and gives
    // the connection failure as the reason.
    EXPECT_TRUE(
        contains(run.err, "\nFAILED: Failed to fetch '" + nginx.url() + "/unreachable': Couldn't connect to server\n"))
        << run.err;
    EXPECT_FALSE(contains(run.err, "HTTP response code")) << run.err;
    // hello lies in a directory that answers normally, but one OS directory with an unknown
    // content is enough to stop the run before files are written.
    EXPECT_FALSE(fs::exists(root / "usr"));
}

// One row describes how the fault server answers for one OS directory, which package is asked for,
// and how the run ends.
struct OsDirectoryFaultCase {
    const char* name;
    const char* route;   // the fault server's treatment of the OS directory "flaky"
    bool indexPageLists; // flaky/index.html lists the directory's packages
    const char* requested;
    std::string failure; // empty: the install succeeds; "{repo}" stands for the repository's address
};

void PrintTo(const OsDirectoryFaultCase& row, std::ostream* out)
{
    *out << row.name;
}

// Has to stay above the table that copies it: both are initialised at program start in the order
// of their definitions. The placeholder is there because the server's port is not known until the
// test runs.
const std::string flakyServerError = "Failed to fetch '{repo}/flaky': HTTP response code said error";

// A 503 or a closed connection leaves open what the directory holds, so it fails even the request
// for hello, which lies elsewhere, and an index page that lists the packages does not help. A 403
// counts as an answer: the directory lists nothing, hello installs, and lib1 is reported as not
// found.
const OsDirectoryFaultCase osDirectoryFaultCases[] = {
    {"ServerErrorWhereThePackageIs", "/os-503", false, "lib1", flakyServerError},
    {"ServerErrorWhereADependencyIs", "/os-503", false, "app", flakyServerError},
    {"ServerErrorInAnotherOsDirectory", "/os-503", false, "hello", flakyServerError},
    {"ServerErrorWhileTheIndexPageLists", "/os-503", true, "lib1", flakyServerError},
    {"ConnectionClosedUnanswered", "/os-hangup", false, "lib1",
     "Failed to fetch '{repo}/flaky': Server returned nothing (no headers, no data)"},
    {"RefusedDirectoryLeavesTheOthers", "/os-403", false, "hello", ""},
    {"RefusedDirectoryListsNothing", "/os-403", false, "lib1", "Package 'lib1' was not found in repository '{repo}'"},
};

// The OS directory "flaky" holds lib1, "linux" holds hello, and app, a package directory
// at the top, needs lib1. Only the directory's own answer says whether it holds packages.
class cvpmOsDirectoryFault : public cvpmRepository, public testing::WithParamInterface<OsDirectoryFaultCase> {};

TEST_P(cvpmOsDirectoryFault, OnlyARefusalListsNothing)
{
    const OsDirectoryFaultCase& row = GetParam();
    publish(repo.path(), {"hello", "1.0", {}, {{"usr/share/hello", "hello"}}});
    publish(repo.path(), {"lib1", "1.0", {}, {{"usr/lib/lib1", "lib"}}, "flaky"});
    // app goes to the top of the repository, as app/1.0, without an OS directory above it. It
    // therefore sits beside "flaky" and "linux" in the same listing.
    packArchive({"app", "1.0", {"lib1"}, {{"usr/bin/app", "app"}}}, repo / "app/1.0/app-1.0-x64.cvpm.tar.bz2");
    if (row.indexPageLists) {
        // Gives cvpm a second source for the directory's content. The row that sets this still
        // expects the server error.
        writeFile(repo / "flaky/index.html", R"(<a href="lib1/">lib1/</a>)");
    }
    const HttpServer fault(std::vector<std::string>{"/usr/bin/python3", dataDir() + "/faultServer.py", "{port}",
                                                    repo.path().string()});
    // The route is part of the repository address, so the expected messages contain it: with
    // /os-503 the failing address ends in /os-503/flaky. This is also why pkg.yml is written
    // directly and not through useServer().
    const std::string repoUrl = fault.url() + row.route;
    writePkgYml(configDir, database, repoUrl, cache.string());

    const CvpmRun run = cvpm({"install", row.requested}, "y\n");
    // The success rows end here. The code after this block may assume a failure text.
    if (row.failure.empty()) {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(listed(), std::string(row.requested) + "\n");
        return;
    }
    std::string failure = row.failure;
    // Replaces the first placeholder, 6 characters long. A row with a failure text but no "{repo}"
    // would make find() return npos and replace() throw std::out_of_range.
    failure.replace(failure.find("{repo}"), 6, repoUrl);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(contains(run.err, "\nFAILED: " + failure + "\n")) << run.err;
    EXPECT_FALSE(contains(run.err, "] Installing ")) << run.err;
    // Nothing was installed before this run, so a refused run must leave an empty list. listed()
    // also expects that listing an empty installation exits with 0.
    EXPECT_EQ(listed(), "");
}

INSTANTIATE_TEST_SUITE_P(cvpm, cvpmOsDirectoryFault, testing::ValuesIn(osDirectoryFaultCases),
                         [](const testing::TestParamInfo<OsDirectoryFaultCase>& row) { return row.param.name; });

// python3's http.server and nginx both write "lib++" as "lib%2B%2B" and "my os" as
// "my%20os" in their links.
TEST_F(cvpmRepository, EscapedLinksNameThePackagesTheServerHolds)
{
    publish(repo.path(), {"lib++", "1.0", {}, {{"usr/lib/lib++", "plus"}}});
    publish(repo.path(), {"my lib", "2", {}, {{"usr/lib/my lib", "mine"}}});
    // app lives in "my os" while its dependencies are published without an OS directory and land
    // in linux, so resolving them crosses from one OS directory to another.
    publish(repo.path(), {"app", "1", {"lib++", "my lib"}, {{"usr/bin/app", "app"}}, "my os"});
    for (const auto kind : {HttpServer::Kind::Python, HttpServer::Kind::Nginx}) {
        SCOPED_TRACE(kind == HttpServer::Kind::Python ? "python" : "nginx");
        fs::remove_all(root);
        // Both have to go. A kept root would leave the dependencies installed and remove the
        // question, and a kept cache could answer for the second server.
        fs::remove_all(cache);
        const HttpServer server(kind, repo.path());
        useServer(server);
        const CvpmRun run = cvpm({"install", "app"}, "y\n");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // Names appear decoded in what the user reads, although the links held lib%2B%2B and
        // my%20lib.
        EXPECT_TRUE(contains(run.err, "This package requires 2 packages: lib++, my lib\n")) << run.err;
        EXPECT_EQ(listed(), "app\nlib++\nmy lib\n");
        EXPECT_EQ(readFile(root / "usr/lib/lib++"), "plus");
        EXPECT_EQ(readFile(root / "usr/lib/my lib"), "mine");
        // The cache holds each archive at its place in the repository.
        EXPECT_TRUE(fs::is_regular_file(cache / "my os/app/1/app-1-x64.cvpm.tar.bz2"));
        // On disk the decoded names are used as well, with real plus signs and spaces. An escaped
        // name here would be a different cache entry for the same package.
        EXPECT_TRUE(fs::is_regular_file(cache / "linux/lib++/1.0/lib++-1.0-x64.cvpm.tar.bz2"));
        EXPECT_TRUE(fs::is_regular_file(cache / "linux/my lib/2/my lib-2-x64.cvpm.tar.bz2"));
        // The request lines are compared in the form that python3's http.server logs, so the nginx
        // round skips this part.
        if (kind == HttpServer::Kind::Python) {
            // The listed addresses are asked for as the server wrote them.
            const std::string log = server.log();
            EXPECT_TRUE(contains(log, "\"GET /my%20os/app/1/app-1-x64.cvpm.tar.bz2 ")) << log;
            // The directory keeps the link's form lib%2B%2B while the file name has plain plus
            // signs. A space is written %20 in both places, as the next line shows.
            EXPECT_TRUE(contains(log, "\"GET /linux/lib%2B%2B/1.0/lib++-1.0-x64.cvpm.tar.bz2 ")) << log;
            EXPECT_TRUE(contains(log, "\"GET /linux/my%20lib/2/my%20lib-2-x64.cvpm.tar.bz2 ")) << log;
        }
    }
}

// Installed dependencies, and a repository that is offline or serves a damaged archive
// of one.
class cvpmInstalledDependencies : public cvpmRepository {
protected:
    // Calls the base version first because installing lib2 below already needs a pkg.yml. The
    // ASSERT matters too: when it fails in SetUp(), GoogleTest does not run the test body.
    void SetUp() override
    {
        cvpmRepository::SetUp();
        publish(repo.path(), {"lib1", "1.0", {}, {{"usr/lib/lib1", "one"}}});
        publish(repo.path(), {"lib2", "1.0", {"lib1"}, {{"usr/lib/lib2", "two"}}});
        ASSERT_EQ(cvpm({"install", "lib2"}, "y\n").exitCode, 0);
        // Both archives stay outside the repository and are installed with --file. app needs what
        // is installed already. needs3 also needs lib3, which is not published here.
        packArchive({"app", "1.0", {"lib2", "lib1"}, {{"usr/bin/app", "app"}}}, work / "app.cvpm.tar.bz2");
        packArchive({"needs3", "1.0", {"lib1", "lib3"}, {{"usr/bin/needs3", "n"}}}, work / "needs3.cvpm.tar.bz2");
    }

    // Bytes that begin like bzip2 data and are not an archive.
    static void damage(const fs::path& archive) { writeFile(archive, "BZh91AY&SY not an archive"); }
};

TEST_F(cvpmInstalledDependencies, OfflineRepositoryIsNotNeeded)
{
    // The claimed port has no server behind it. The object stays in scope until the end of the
    // test, so the number belongs to this test for as long as runs refer to it.
    const Corvane::Test::PortClaim unused;
    const std::string offline = "http://127.0.0.1:" + std::to_string(unused.port());
    writePkgYml(configDir, database, offline, cache.string());

    const CvpmRun run = cvpm({"install", "--file", (work / "app.cvpm.tar.bz2").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // app names lib2 before lib1, but lib1, which lib2 needs, is resolved first. The installation
    // line follows at once, without a fetch or an error in between.
    EXPECT_TRUE(contains(run.err, "\nResolving lib1...\nResolving lib2...\n[1/1] Installing app 1.0\n"))
        << run.err;
    EXPECT_EQ(listed(), "app\nlib1\nlib2\n");

    // A dependency that is not installed still needs the repository.
    const CvpmRun missing = cvpm({"install", "--file", (work / "needs3.cvpm.tar.bz2").string()});
    // The error names index.html and not the bare address, since that page is the second attempt
    // at the repository's top listing.
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(
        contains(missing.err, "\nFAILED: Failed to fetch '" + offline + "/index.html': Couldn't connect to server\n"))
        << missing.err;
    EXPECT_EQ(listed(), "app\nlib1\nlib2\n");
}

TEST_F(cvpmInstalledDependencies, DamagedArchiveOfAnInstalledDependencyIsNeverAskedFor)
{
    // An archive left in the cache from SetUp() could hide a request, so the test starts without
    // one.
    fs::remove_all(cache);
    // publish() returns the path of the archive it wrote, which damage() then overwrites. lib1 1.1
    // is newer than the installed 1.0, so a run that looked for a later version would meet the
    // damaged file.
    damage(publish(repo.path(), {"lib1", "1.1", {}, {}}));
    damage(publish(repo.path(), {"lib3", "1.0", {}, {}}));
    publish(repo.path(), {"served", "1.0", {"lib1", "lib2"}, {{"usr/bin/served", "s"}}});
    const HttpServer fault(std::vector<std::string>{"/usr/bin/python3", dataDir() + "/faultServer.py", "{port}",
                                                    repo.path().string()});
    writePkgYml(configDir, database, fault.url(), cache.string());

    // The same two dependencies are needed once by a package from the repository and once by a
    // local archive. Neither run gets an answer to a question.
    for (const auto& args : {std::vector<std::string>{"install", "served"},
                                                std::vector<std::string>{"install", "--file",
                                                                         (work / "app.cvpm.tar.bz2").string()}}) {
        SCOPED_TRACE(args.back());
        const CvpmRun run = cvpm(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(contains(run.err, "\n[1/1] Installing ")) << run.err;
    }
    EXPECT_EQ(listed(), "app\nlib1\nlib2\nserved\n");
    EXPECT_EQ(readFile(root / "usr/lib/lib1"), "one");
    // The log must not mention the package directories at all, so not even their versions were
    // listed.
    EXPECT_FALSE(contains(fault.log(), "/lib1")) << fault.log();
    EXPECT_FALSE(contains(fault.log(), "/lib2")) << fault.log();
    EXPECT_FALSE(fs::exists(cache / "linux/lib1")) << "nothing of lib1 was downloaded";

    // The damaged archive of a dependency that is not installed still fails the run.
    const CvpmRun missing = cvpm({"install", "--file", (work / "needs3.cvpm.tar.bz2").string()});
    EXPECT_EQ(missing.exitCode, 1);
    // The path in the message lies in the cache, so lib3 was downloaded before it was found
    // unreadable. The expected text stops at the closing quote and leaves the reason after it
    // open.
    EXPECT_TRUE(contains(missing.err, "\nFAILED: Failed to inspect package '" +
                                          (cache / "linux/lib3/1.0/lib3-1.0-x64.cvpm.tar.bz2").string() + "'"))
        << missing.err;
    EXPECT_EQ(listed(), "app\nlib1\nlib2\nserved\n");
}

// lib1 stands twice in the dependency list. It must count once both in the question before
// installing and in the record that the later removal reads.
TEST_F(cvpmRepository, DependencyNamedTwiceCountsOnce)
{
    publish(repo.path(), {"lib1", "1.0", {}, {{"usr/lib/lib1", "lib"}}});
    publish(repo.path(), {"twice", "1.0", {"lib1", "lib1"}, {{"usr/bin/twice", "twice"}}});
    const CvpmRun run = cvpm({"install", "twice"}, "y\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // One required package and twice itself make the 2 in the question. Counting the duplicate
    // would give 2 and 3.
    EXPECT_TRUE(contains(run.err, "This package requires 1 packages: lib1\nAre you sure you want to install 2 packages?"))
        << run.err;
    EXPECT_EQ(listed(), "lib1\ntwice\n");
    EXPECT_TRUE(fs::exists(root / "usr/bin/twice"));

    // The dependency is recorded once: removing lib1 names its one dependent once.
    const CvpmRun removal = cvpm({"uninstall", "lib1"}, "y\n");
    EXPECT_EQ(removal.exitCode, 0) << removal.err;
    EXPECT_TRUE(contains(removal.err, "This package is required by 1 packages: twice\n"
                                      "Are you sure you want to delete 2 packages?"))
        << removal.err;
    // Removing lib1 takes twice with it, since twice cannot stay without its dependency.
    EXPECT_EQ(listed(), "");
}

// The repository address itself leads to the oversized listing, so the run fails on its very first
// request, before hello is looked up.
TEST_F(cvpmRepository, OversizedListingFailsNamingTheAddressAndTheLimit)
{
    const HttpServer fault(std::vector<std::string>{"/usr/bin/python3", dataDir() + "/faultServer.py", "{port}",
                                                    repo.path().string()});
    writePkgYml(configDir, database, fault.url() + "/oversized", cache.string());
    const CvpmRun run = cvpm({"install", "hello"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(contains(run.err, "\nFAILED: Failed to fetch '" + fault.url() +
                                      "/oversized': the listing is larger than 16 MiB\n"))
        << run.err;
    // index.html is what cvpm would ask for next if it treated the size like a failed request.
    EXPECT_FALSE(contains(fault.log(), "index.html")) << "an oversized listing gets no second attempt";
}

TEST_F(cvpmRepository, RelativeShareDirIsAnchoredWhereCvpmStarts)
{
    publish(repo.path(), {"solo", "1.0", {}, {{"usr/share/solo", "solo"}}});
    // The link lies in work, beside the config directory and not inside it. "share" therefore
    // resolves from the directory cvpm is started in, and not from the one that holds pkg.yml.
    fs::create_directory_symlink(CORVANE_TEST_SHARE_DIR, work / "share");
    // Replaces the file that SetUp() wrote with absolute paths. The cache path is relative here as
    // well.
    writeFile(configDir / "pkg.yml", "database: " + database + "\nshareDir: share\npkgRepoUrl: " + python.url() +
                                         "\npkgRepoCachePath: cache\n");
    const CvpmRun run = cvpm({"install", "solo"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(listed(), "solo\n");
}

struct EmptyValueCase {
    const char* name;
    std::string key;
    std::string value; // as written after the key's colon
};

void PrintTo(const EmptyValueCase& row, std::ostream* out)
{
    *out << row.name;
}

// YAML has several ways to write nothing: no value, a tilde, null and an empty quoted string. The
// rows spread them over three keys. The leading space belongs to the value because the key's colon
// is written without one.
const EmptyValueCase emptyValueCases[] = {
    {"DatabaseLeftEmpty", "database", ""},
    {"DatabaseTilde", "database", " ~"},
    {"DatabaseQuotedEmpty", "database", " \"\""},
    {"ShareDirNull", "shareDir", " null"},
    {"CachePathLeftEmpty", "pkgRepoCachePath", ""},
};

class cvpmEmptyConfigValue : public cvpmRepository, public testing::WithParamInterface<EmptyValueCase> {};

// An empty path taken at face value would mean the working directory, or a file in it. The test
// wants the run to stop at the configuration and leave no such trace.
TEST_P(cvpmEmptyConfigValue, IsAMissingFieldAndNothingAppearsInTheWorkingDirectory)
{
    const EmptyValueCase& row = GetParam();
    publish(repo.path(), {"solo", "1.0", {}, {{"usr/share/solo", "solo"}}});
    // Starts from a complete and valid configuration, so the one value replaced below is the only
    // possible reason for the error.
    std::map<std::string, std::string> values = {{"database", " " + database},
                                                 {"shareDir", " " + std::string(CORVANE_TEST_SHARE_DIR)},
                                                 {"pkgRepoUrl", " " + python.url()},
                                                 {"pkgRepoCachePath", " " + cache.string()}};
    // With the first row this turns the line into a bare "database:".
    values[row.key] = row.value;
    std::string text;
    for (const auto& [key, value] : values) {
        text += key + ":" + value + "\n";
    }
    writeFile(configDir / "pkg.yml", text);
    // list needs neither the repository nor the cache for its own work, yet it must refuse the
    // same configurations as install.
    for (const char* operation : {"install", "list"}) {
        SCOPED_TRACE(operation);
        std::vector<std::string> args = {operation};
        if (std::string(operation) == "install") {
            args.push_back("solo");
        }
        const CvpmRun run = cvpm(args);
        EXPECT_EQ(run.exitCode, 1);
        // Compares the whole error output, so an additional warning or a second missing field
        // would fail the test too.
        EXPECT_EQ(run.err, "Error: Missing required field '" + row.key + "' in " + configDir.string() +
                               "/pkg.yml (the value is empty)\n" + helpLine);
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(work.path())) {
        left.push_back(entry.path().filename().string());
    }
    // config is what the fixture put there. root and cache are missing because a refused run
    // creates neither, and an entry with another name would betray a path built from the empty
    // value.
    EXPECT_EQ(left, std::vector<std::string>{"config"});
}

INSTANTIATE_TEST_SUITE_P(cvpm, cvpmEmptyConfigValue, testing::ValuesIn(emptyValueCases),
                         [](const testing::TestParamInfo<EmptyValueCase>& row) { return row.param.name; });

} // namespace
