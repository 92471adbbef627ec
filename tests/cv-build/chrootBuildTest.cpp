// Real builds: a chroot build filesystem prepared from a template of the host's own
// programs by the project's scripts, packages compiled in it, packed under fakeroot,
// installed into its package database and moved into a repository.
#include "tests/cv-build/cvBuildTestSupport.h"

#include "tests/common/httpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace Corvane::Test;
using namespace Corvane::Test::CvBuild;

namespace {

using Corvane::Test::CvBuild::PrintTo;

// Adds nothing to the shared fixture, which supplies the source tree, configuration and build
// filesystem paths used below. It gives these tests a suite name of their own and serves as the
// base of the parameterized signal tests.
class CvBuildChroot : public ChrootBuildTest {};

// Runs cv-build from the source directory of app alone, so libgreet is built only because app
// requires it. The first run keeps the build filesystem; a second run reuses it and a third
// unmounts it, so the three runs depend on each other and on their order.
TEST_F(CvBuildChroot, BuildsADependencyFirstThenThePackageAndKeepsTheBuildFs)
{
    // The symbolic link and the copy owned by 1234:2345 are there for later checks: the link must
    // still be a link in the archive, and the numeric owner must survive in the staged files.
    writePackageSource(sources("os/base/libgreet"), packageYaml("libgreet", "1.0"),
                       "#!/bin/bash\nset -e\n"
                       "d=\"$CVPM_PACKAGE_BUILD_DIST_DIR/usr/share/libgreet\"\n"
                       "mkdir -p \"$d\"\ncp greeting.txt \"$d/\"\nln -s greeting.txt \"$d/link\"\n"
                       "cp greeting.txt \"$d/owned\"\nchown 1234:2345 \"$d/owned\"\n",
                       {{"greeting.txt", "hello\n"}});
    // With "set -e", the "test -f" line fails the build unless libgreet is already installed in
    // the chroot, so a successful run proves the dependency went in first. The env file records
    // what build.sh was given, and extra.txt lies beside "files" to show that the whole dist
    // directory is packed.
    writePackageSource(sources("os/base/app"), packageYaml("app", "2.0", {"libgreet"}),
                       "#!/bin/bash\nset -e\n"
                       "test -f /usr/share/libgreet/greeting.txt\n"
                       "mkdir -p \"$CVPM_PACKAGE_BUILD_DIST_DIR/usr/bin\" \"$CVPM_PACKAGE_BUILD_DIST_DIR/usr/share/app\"\n"
                       "cp hello \"$CVPM_PACKAGE_BUILD_DIST_DIR/usr/bin/hello\"\n"
                       "printf '%s\\n' \"$CVPM_PACKAGE_BUILD_DIR\" \"$CVPM_PACKAGE_BUILD_DIST_DIR\" \"$(pwd)\" "
                       "> \"$CVPM_PACKAGE_BUILD_DIST_DIR/usr/share/app/env\"\n"
                       "echo extra > /pkg-build/dist/extra.txt\n"
                       "echo 'app build output line'\n");
    // The program is compiled outside the chroot and build.sh merely copies it. The -g option
    // gives it the debug section whose removal is checked further down.
    writeFile(dir / "hello.c", "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n");
    const auto compiled = runCommand("cc -g -O0 -o " + quote(sources("os/base/app/src/hello").string()) + " " +
                                     quote((dir / "hello.c").string()));
    ASSERT_EQ(compiled.exitCode, 0) << compiled.output;

    // Values the builder must replace with its own.
    const ProcessResult run =
        runCvBuild(sources("os/base/app"), {"-c", configDir().string(), "--keep-build-fs", "--keep-dist"},
                   {{"CVPM_PACKAGE_BUILD_DIR", "/wrong"}, {"CVPM_PACKAGE_BUILD_DIST_DIR", "/wrong/too"}});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(contains(run.err, "Error: "));
    // build.sh echoes this line to its standard output, but it is expected in the standard error
    // of cv-build, where the progress of the commands is reported.
    EXPECT_TRUE(contains(run.err, "app build output line\n"));
    ASSERT_TRUE(contains(run.err, "Installed libgreet 1.0\n"));
    EXPECT_LT(run.err.find("Installed libgreet 1.0\n"), run.err.find("Installed app 2.0\n"));
    EXPECT_TRUE(contains(run.err, "buildDir : \"" + (workDir() / "pkg-build/build").string() + "\"\n"));
    // The progress lines of both stages, the empty line after the printed result, and
    // the exact commands the runner echoes for the chroot, the strip script and tar.
    const std::string appDir = sources("os/base/app").string();
    const std::string work = workDir().string();
    // Expected twice in the first fragment below: once after "cmd: " and once more after the
    // chroot line. Its mkdir creates dist/files before build.sh starts, so a package that installs
    // nothing still has that directory.
    const std::string compileCommand = "mkdir -p /pkg-build/dist/files && cd /pkg-build/build/src && ../build.sh\n";
    // Each fragment must occur as one unbroken piece of text, which fixes the order of the lines
    // inside it and lets no other output come between them. The order of the three fragments among
    // themselves is not checked.
    for (const std::string& lines :
         {"building...\npwd1 : " + appDir + "\npwd : " + appDir + "\nbuildDir : \"" + work +
              "/pkg-build/build\"\ncmd: " + compileCommand + "/usr/sbin/chroot " + work + " bash --noediting\n" +
              compileCommand,
          "]\n\ncreating package file ...\npwd ...\"" + appDir + "\"\ncopy: \"" + work +
              "/pkg-build/dist\" -> \"dist\"\n/usr/bin/fakeroot -u\nbash '" +
              projectScript("strip-debug-from-package").string() + "' 'dist'\n",
          std::string("/usr/bin/fakeroot -u\ntar -cjf 'app-2.0-x64.cvpm.tar.bz2' -C dist .\n")}) {
        EXPECT_TRUE(contains(run.err, lines)) << lines << "\n" << run.err;
    }

    // Repository layout; the archives left the source directories, "dist" stayed.
    ASSERT_TRUE(fs::is_regular_file(repoArchive("base", "libgreet", "1.0")));
    ASSERT_TRUE(fs::is_regular_file(repoArchive("base", "app", "2.0")));
    EXPECT_FALSE(fs::exists(sources("os/base/app/app-2.0-x64.cvpm.tar.bz2")));
    // The staged files are still there because the run was given --keep-dist; the owner check
    // below needs them too.
    EXPECT_TRUE(fs::is_directory(sources("os/base/app/dist/files/usr/bin")));
    struct stat owned {};
    // lstat examines the entry itself and does not follow a link. The assertion stops the test on
    // failure, because the owner fields mean nothing unless the call succeeded.
    ASSERT_EQ(::lstat(sources("os/base/libgreet/dist/files/usr/share/libgreet/owned").c_str(), &owned), 0);
    EXPECT_EQ(owned.st_uid, 1234u) << "the staged copy keeps the owner build.sh gave";
    EXPECT_EQ(owned.st_gid, 2345u);

    // Collected into a set because the order in which tar lists a directory is not fixed.
    // Comparing for equality also catches a member that should not be there, not only one that is
    // absent.
    const auto members = archiveMembers(repoArchive("base", "app", "2.0"));
    const std::set<std::string> memberSet(members.begin(), members.end());
    EXPECT_EQ(memberSet, (std::set<std::string>{"./", "./package.yml", "./extra.txt", "./files/", "./files/usr/",
                                                 "./files/usr/bin/", "./files/usr/bin/hello", "./files/usr/share/",
                                                 "./files/usr/share/app/", "./files/usr/share/app/env"}));
    const auto verbose = runCommand("tar -tvjf " + quote(repoArchive("base", "libgreet", "1.0").string()) + " --numeric-owner");
    EXPECT_TRUE(contains(verbose.output, "./files/usr/share/libgreet/link -> greeting.txt")) << verbose.output;

    // What build.sh saw, and the stripped program.
    ScratchDir unpacked;
    ASSERT_EQ(runCommand("tar -xjf " + quote(repoArchive("base", "app", "2.0").string()) + " -C " +
                         quote(unpacked.path().string()))
                  .exitCode,
              0);
    // These are paths as seen inside the chroot, in the order build.sh printed them: build
    // directory, dist directory, working directory. They also show that the "/wrong" values from
    // the caller's environment did not reach the script.
    EXPECT_EQ(readFile(unpacked / "files/usr/share/app/env"), "/pkg-build/build\n/pkg-build/dist/files\n/pkg-build/build/src\n");
    // Gives the number of .debug_info lines as text with a newline, such as "1\n". grep exits with
    // 1 when it counts zero lines, so "|| true" keeps that expected result from looking like a
    // failed command.
    auto debugSections = [](const fs::path& elf) {
        return runCommand("readelf -S " + quote(elf.string()) + " | grep -c '\\.debug_info' || true").output;
    };
    // The program in the source directory keeps its debug section while the packaged one has lost
    // it, so stripping worked on the staged copy. Running the packaged program then shows that it
    // still works.
    EXPECT_EQ(debugSections(sources("os/base/app/src/hello")), "1\n");
    EXPECT_EQ(debugSections(unpacked / "files/usr/bin/hello"), "0\n");
    EXPECT_EQ(runCommand(quote((unpacked / "files/usr/bin/hello").string())).output, "hello\n");

    // Installed into the build filesystem and recorded in its database.
    EXPECT_TRUE(fs::is_regular_file(workDir() / "usr/bin/hello"));
    EXPECT_TRUE(fs::is_regular_file(workDir() / "var/lib/cvpm/packages.db"));
    EXPECT_EQ(builtVersion("libgreet"), std::optional<std::string>("1.0"));
    EXPECT_EQ(builtVersion("app"), std::optional<std::string>("2.0"));
    EXPECT_TRUE(PackageBuilder::hasMountedRuntimeFilesystems(workDir())) << "kept mounted";

    // Against the existing build filesystem nothing needs a build, and nothing waits.
    const ProcessResult again = runCvBuild(dir.path(), {"-c", configDir().string(), "--build-all", "--existing-build-fs"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    // Both packages are already recorded in the kept database with the versions their sources
    // have, so the plan is empty and the countdown is skipped.
    EXPECT_TRUE(contains(again.err, "Build report [R1]: 0 package(s) will be built\n")) << again.err;
    EXPECT_FALSE(contains(again.err, "Start in 5 seconds"));
    // --existing-build-fs implies keeping the build filesystem, so this run must leave the mounts
    // as it found them although --keep-build-fs was not given.
    EXPECT_TRUE(PackageBuilder::hasMountedRuntimeFilesystems(workDir()));

    const ProcessResult unmount = runCvBuild(dir.path(), {"-c", configDir().string(), "--unmount-build-fs"});
    EXPECT_EQ(unmount.exitCode, 0) << unmount.err;
    EXPECT_EQ(mountsBelow(workDir()), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_regular_file(workDir() / "usr/bin/hello")) << "unmounting does not clean";
}

// Package top lists b-broken before the oddly named package, yet the latter is expected to be
// built first. The run must therefore get through one good build, fail on the second and never
// start top.
TEST_F(CvBuildChroot, FailingBuildShStopsTheRunAndTearsTheBuildFsDown)
{
    // A name with a blank and a quote, a build.sh without execute permission that
    // installs nothing.
    const std::string odd = "a-ok's pkg";
    writePackageSource(sources("os/base/" + odd), packageYaml(odd, "1"), "#!/bin/bash\necho nothing to install\n");
    fs::permissions(sources("os/base/" + odd + "/build.sh"), static_cast<fs::perms>(0644));
    // The text goes to standard error and the exit code is neither 0 nor 1, so the check for
    // "[exitCode:3, " right after the text shows that both came through from build.sh itself.
    writePackageSource(sources("os/base/b-broken"), packageYaml("b-broken", "1"),
                       "#!/bin/bash\necho 'compiler exploded' >&2\nexit 3\n");
    writePackageSource(sources("os/base/top"), packageYaml("top", "1", {"b-broken", odd}),
                       "#!/bin/bash\nexit 0\n");

    // Neither --keep-build-fs nor --keep-dist is given, so the checks at the end expect the build
    // filesystem and the dist directory to be gone.
    const ProcessResult run = runCvBuild(sources("os/base/top"), {"-c", configDir().string()});
    EXPECT_EQ(run.exitCode, 1);
    // Compares the end of the output, so nothing may follow the help hint: the failure has to be
    // the last thing the user reads.
    EXPECT_TRUE(run.err.ends_with("\nError: Build failed\nUse --help for help.\n")) << run.err;
    EXPECT_TRUE(contains(run.err, "compiler exploded\n[exitCode:3, "));
    EXPECT_TRUE(contains(run.err, "Build report [R2]: package build failed: b-broken\n"));
    EXPECT_FALSE(contains(run.err, "package build failed: top"));

    // The dependency before the failing one is built and deployed; nothing after it is.
    ASSERT_TRUE(fs::is_regular_file(repoArchive("base", odd, "1")));
    // Sorted because the listing order of tar is not fixed. The "./files/" member is present even
    // though this build.sh installs nothing, since the compile command creates the directory
    // beforehand.
    auto members = archiveMembers(repoArchive("base", odd, "1"));
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"./", "./files/", "./package.yml"}));
    EXPECT_EQ(fs::directory_iterator(dir / "repo/base").operator*().path().filename(), odd) << "exactly one entry";
    EXPECT_FALSE(fs::exists(dir / "repo/base/b-broken"));
    EXPECT_FALSE(fs::exists(dir / "repo/base/top"));
    EXPECT_FALSE(fs::exists(sources("os/base/" + odd + "/dist"))) << "dist removed without --keep-dist";
    // The compile command runs ../build.sh directly, which needs execute permission. The source
    // still having 0644 after a successful build means the permission was added to another copy.
    EXPECT_EQ(fs::status(sources("os/base/" + odd + "/build.sh")).permissions(), static_cast<fs::perms>(0644))
        << "the source is never changed";

    // Torn down: nothing mounted below the scratch directory, the build filesystem gone.
    EXPECT_EQ(mountsBelow(dir.path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(workDir()));
}

// cv-build stopped by a signal while build.sh runs, the way a user or a service manager
// stops it: build.sh and everything it started are gone, nothing stays mounted and the
// build filesystem is cleaned away.
struct KillCase {
    // Describes one way of stopping the run: which signal, who receives it, and the name that the
    // final error message must give for it.
    std::string name;
    int signal;
    bool toGroup; // to cv-build's process group, as a terminal sends it
    std::string signalName;
};

// WithParamInterface is used instead of TestWithParam because the fixture already derives from
// testing::Test, and a second such base would make the class ambiguous to GoogleTest.
class CvBuildChrootKill : public CvBuildChroot, public testing::WithParamInterface<KillCase> {};

// Starts a build that would otherwise sleep for ten minutes, waits until all its processes are
// known, sends the signal and then checks that processes, mounts, directories and report are as
// they should be.
TEST_P(CvBuildChrootKill, StopsBuildShAndTearsTheBuildFsDown)
{
    const auto& c = GetParam();
    // Records three process ids: a background subshell, a background sleep and build.sh itself.
    // The marker is written after them, so once it is complete the list is complete too. A chroot
    // does not change process ids, so the test can look them up from outside.
    writePackageSource(sources("os/base/slow"), packageYaml("slow", "1"),
                       "#!/bin/bash\n"
                       "( sleep 600 ) &\n"
                       "echo $! >> /pkg-build/pids\n"
                       "sleep 600 &\n"
                       "echo $! >> /pkg-build/pids\n"
                       "echo $$ >> /pkg-build/pids\n"
                       "echo started > /pkg-build/marker\n"
                       "wait\n");
    Process cvBuild(cvBuildOptions(sources("os/base/slow"), {"-c", configDir().string()}));
    const fs::path marker = workDir() / "pkg-build/marker";
    // Existence alone is not enough: the shell creates the file empty before echo fills it.
    // Waiting for the full text avoids acting in between.
    ASSERT_TRUE(cvBuild.waitUntil([&] { return fs::exists(marker) && readFile(marker) == "started\n"; }))
        << cvBuild.err();
    std::vector<pid_t> recorded;
    std::istringstream pids(readFile(workDir() / "pkg-build/pids"));
    for (pid_t pid = 0; pids >> pid;) {
        recorded.push_back(pid);
    }
    // Without all three ids the loop that looks for survivors would prove little or nothing, so
    // the test stops here if one is absent.
    ASSERT_EQ(recorded.size(), 3u);
    // Shows that the search does find processes while the build runs; otherwise the empty result
    // expected after the signal would say nothing.
    ASSERT_FALSE(processesInside(workDir()).empty()) << "build.sh runs inside the build filesystem";

    // With a plain signal only cv-build is told, so it has to end build.sh and its children
    // itself. With a group signal, other members of its process group receive it at the same time,
    // and the outcome must be the same.
    if (c.toGroup) {
        cvBuild.signalGroup(c.signal);
    } else {
        cvBuild.signal(c.signal);
    }
    const ProcessResult run = cvBuild.wait();

    // An exit code of 1, together with the closing message, means cv-build caught the signal, tore
    // things down and left in the ordinary way instead of being killed by it.
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(run.err.ends_with("Build report [R2]: package build failed: slow\nError: Interrupted by " + c.signalName +
                                  "\nUse --help for help.\n"))
        << run.err;
    // Looks for the processes by id, wherever they may be, while the next check looks for any
    // process still inside the build filesystem, including ones that were never recorded.
    for (const pid_t pid : recorded) {
        EXPECT_FALSE(processRunning(pid)) << "process " << pid << " of build.sh is still running";
    }
    EXPECT_EQ(processesInside(workDir()), std::vector<pid_t>{});
    EXPECT_EQ(mountsBelow(dir.path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(workDir())) << "the build filesystem is cleaned";
    // The only package never finished, so not even the repository directory may have been created.
    EXPECT_FALSE(fs::exists(dir / "repo"));
}

INSTANTIATE_TEST_SUITE_P(Cases, CvBuildChrootKill,
                         testing::Values(KillCase{"TermToCvBuild", SIGTERM, false, "SIGTERM"},
                                         KillCase{"TerminalInterruptToItsGroup", SIGINT, true, "SIGINT"}),
                         RowName());

// The sample packages shipped with the project, built the way the README's main job
// builds them (all three found, each built after the one it needs, in the chroot),
// then served on 127.0.0.1 and installed from there with cvpm.
TEST(CvBuildSampleRepository, BuildsWithTheExampleScriptsAndInstallsWithCvpm)
{
    if (!runningAsRoot()) {
        GTEST_SKIP() << "chroot builds need root";
    }
    ScratchDir dir("cvbuild-sample-");
    // The script receives the cv-build program, the project's share directory and an output
    // directory. Everything checked below lies under that last one.
    const auto result = runCommand(quote(CVBUILD_EXAMPLES_DIR "/build-sample-repo.sh") + " " + quote(CVBUILD_EXECUTABLE) +
                                   " " + quote(projectShareDir().string()) + " " + quote((dir / "out").string()));
    // Done before the assertion, which would leave the test at once on failure; any mounts of a
    // failed script would then still be in place when the scratch directory goes out of scope.
    detachMountsBelow(dir.path());
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(contains(result.output, "Build report [R1]: 3 package(s) will be built\nStart in 5 seconds\n"));

    const fs::path repo = dir / "out/repo/corvane";
    // The layout is name/version/name-version-x64.cvpm.tar.bz2, relative to the "corvane"
    // directory of the repository.
    for (const char* archive : {"corvane-greeting/1.0/corvane-greeting-1.0-x64.cvpm.tar.bz2",
                                "corvane-hello/2.1/corvane-hello-2.1-x64.cvpm.tar.bz2",
                                "corvane-motd/0.3/corvane-motd-0.3-x64.cvpm.tar.bz2"}) {
        EXPECT_TRUE(fs::is_regular_file(repo / archive)) << archive;
    }
    // The message of the day was generated in the chroot by the program of one
    // dependency, reading the file of the other.
    const auto motd = runCommand("tar -xjOf " + quote((repo / "corvane-motd/0.3/corvane-motd-0.3-x64.cvpm.tar.bz2").string()) +
                                 " ./files/etc/motd.d/corvane");
    // tar -O writes the member to standard output, so the text can be compared without unpacking.
    // It is used again below as the expected content of the installed file.
    EXPECT_EQ(motd.output, "*** Corvane ***\nHello from Corvane, built in a chroot by cv-build.\n");
    EXPECT_FALSE(fs::exists(dir / "out/build-fs"));
    EXPECT_EQ(mountsBelow(dir.path()), std::vector<std::string>{});

    const HttpServer server(HttpServer::Kind::Python, dir / "out/repo");
    // Written after the server has started, because the configuration contains the server's
    // address.
    writeFile(dir / "cvpm-config/pkg.yml", "database: /var/lib/cvpm/packages.db\nshareDir: " +
                                               quote(projectShareDir().string()) + "\npkgRepoUrl: " + server.url() +
                                               "\npkgRepoCachePath: " + quote((dir / "cache").string()) + "\n");
    const std::string cvpm = quote(CVPM_EXECUTABLE) + " -c " + quote((dir / "cvpm-config").string()) + " --prefix " +
                             quote((dir / "root").string());
    // Only corvane-motd is named; the other two have to be found through its requirements. The
    // piped "y" stands in for a user's answer, since no terminal is attached to type one.
    const auto install = runCommand("echo y | " + cvpm + " install corvane-motd");
    ASSERT_EQ(install.exitCode, 0) << install.output << server.log();
    EXPECT_TRUE(contains(install.output, "This package requires 2 packages: corvane-greeting, corvane-hello\n"));
    EXPECT_EQ(readFile(dir / "root/etc/motd.d/corvane"), motd.output);
    // read_symlink returns the text stored in the link without following it. The target is
    // relative, so the link also resolves below the --prefix directory.
    EXPECT_EQ(fs::read_symlink(dir / "root/etc/motd.corvane"), "motd.d/corvane");
    EXPECT_EQ(fs::status(dir / "root/usr/bin/corvane-hello").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // Standard error is dropped so that the comparison covers the list alone, which must hold
    // exactly the three packages in this order.
    const auto list = runCommand(cvpm + " list 2>/dev/null");
    EXPECT_EQ(list.output, "corvane-greeting\ncorvane-hello\ncorvane-motd\n");
}

} // namespace
