// Real chroot builds that try to reach past their build filesystem: a second run on the
// same build filesystem, processes that build.sh leaves running, package files below
// the runtime mounts, a mount left in the build tree and a work directory that is a
// file system of its own.
#include "tests/cv-build/cvBuildTestSupport.h"

#include "core/finally.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Corvane::Test;
using namespace Corvane::Test::CvBuild;

namespace {

using Corvane::Test::CvBuild::PrintTo;

// A run that hangs must fail the test instead of blocking it.
constexpr std::chrono::minutes runBound(3);

class CvBuildGuard : public ChrootBuildTest {
protected:
    void SetUp() override
    {
        ChrootBuildTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // For a build.sh that starts a process in a session of its own.
        fs::copy_file("/usr/bin/setsid", dir / "template/usr/bin/setsid");
    }

    // The repository archive of a package "base/NAME" version 1.
    fs::path archiveOf(const std::string& name) const { return repoArchive("base", name, "1"); }

    ProcessResult run(const fs::path& workingDir, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> words{"-c", configDir().string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        Process cvBuild(cvBuildOptions(workingDir, words));
        return cvBuild.wait(runBound);
    }

    // The build.sh text that writes `marker` inside the chroot and then waits until
    // the test creates `release` there (a minute at most).
    static std::string waitingBuildSh(const std::string& body = "")
    {
        return "#!/bin/bash\n" + body +
               "echo started > /pkg-build/marker\n"
               "for i in $(seq 6000); do [ ! -e /pkg-build/release ] || break; sleep 0.01; done\n";
    }

};

// One run at a time per build filesystem: whatever a second run is asked to do, it
// fails at once and leaves the first run's build filesystem as it was.
TEST_F(CvBuildGuard, SecondRunOnTheSameBuildFsFailsAtOnceAndChangesNothing)
{
    writePackageSource(sources("os/base/slow"), packageYaml("slow", "1"),
                       waitingBuildSh("ls -l /proc/$$/fd/ /proc/$PPID/fd/ > /pkg-build/descriptors 2>&1\n"));
    Process first(cvBuildOptions(sources("os/base/slow"), {"-c", configDir().string()}));
    const fs::path marker = workDir() / "pkg-build/marker";
    ASSERT_TRUE(first.waitUntil([&] { return fs::exists(marker) && readFile(marker) == "started\n"; })) << first.err();
    writeFile(workDir() / "pkg-build/witness", "kept\n");

    const std::vector<std::vector<std::string>> secondRuns = {
        {"--build-all"}, {}, {"--existing-build-fs"}, {"--mount-build-fs"}, {"--unmount-build-fs"}};
    for (const auto& arguments : secondRuns) {
        std::string shown;
        for (const auto& word : arguments) {
            shown += word + " ";
        }
        SCOPED_TRACE("second run: " + shown);
        const ProcessResult second = run(sources("os/base/slow"), arguments);
        EXPECT_EQ(second.exitCode, 1) << second.err;
        EXPECT_TRUE(contains(second.err, "Error: Another run holds the build filesystem lock: " + workDir().string() +
                                             ".lock"))
            << second.err;
        EXPECT_FALSE(contains(second.err, "removing the previous build filesystem")) << second.err;
        EXPECT_TRUE(PackageBuilder::hasMountedRuntimeFilesystems(workDir())) << "the first run's mounts stay";
        EXPECT_EQ(readFile(workDir() / "pkg-build/witness"), "kept\n");
        EXPECT_TRUE(first.running());
    }
    // No child of the first run holds the lock: build.sh and its chroot shell.
    EXPECT_FALSE(contains(readFile(workDir() / "pkg-build/descriptors"), ".lock")) << readFile(workDir() / "pkg-build/descriptors");

    writeFile(workDir() / "pkg-build/release", "");
    const ProcessResult firstResult = first.wait(runBound);
    EXPECT_EQ(firstResult.exitCode, 0) << firstResult.err;
    EXPECT_TRUE(fs::is_regular_file(archiveOf("slow")));

    // The lock ends with its run: the next one goes ahead.
    const ProcessResult after = run(dir.path(), {"--unmount-build-fs"});
    EXPECT_EQ(after.exitCode, 0) << after.err;
}

// A configuration that names the build filesystem through a link takes the same lock
// as one that names it directly, also while the link's target is not made yet.
TEST_F(CvBuildGuard, LinkToTheBuildFsAndItsTargetShareOneLock)
{
    writePackageSource(sources("os/base/slow"), packageYaml("slow", "1"), waitingBuildSh());
    // A chain of relative links that resolves only once the build filesystem is prepared.
    fs::create_directory_symlink("hop", dir / "wlink");
    fs::create_directory_symlink("./build-fs", dir / "hop");
    ConfigFiles linked = files;
    linked.workDir = (dir / "wlink").string();
    linked.write(dir / "config-linked");
    Process first(cvBuildOptions(sources("os/base/slow"), {"-c", (dir / "config-linked").string()}));
    const fs::path marker = workDir() / "pkg-build/marker";
    ASSERT_TRUE(first.waitUntil([&] { return fs::exists(marker) && readFile(marker) == "started\n"; })) << first.err();

    const ProcessResult second = run(dir.path(), {"--unmount-build-fs"});
    EXPECT_EQ(second.exitCode, 1) << second.err;
    EXPECT_TRUE(contains(second.err, "Error: Another run holds the build filesystem lock: " + workDir().string() + ".lock"))
        << second.err;
    EXPECT_TRUE(first.running()) << "the second run stopped the first one's build.sh";
    EXPECT_TRUE(PackageBuilder::hasMountedRuntimeFilesystems(workDir())) << "the first run's mounts stay";

    writeFile(workDir() / "pkg-build/release", "");
    const ProcessResult firstResult = first.wait(runBound);
    EXPECT_EQ(firstResult.exitCode, 0) << firstResult.err;
    EXPECT_TRUE(fs::is_regular_file(archiveOf("slow")));
}

// A process of another mount namespace (a container, a service with a private /tmp)
// can have a root of the same path text on another file system: it is no process of
// this build and is never signalled.
TEST_F(CvBuildGuard, ProcessOfAnotherMountNamespaceAtTheSamePathIsLeftAlone)
{
    writePackageSource(sources("os/base/plain"), packageYaml("plain", "1"), "#!/bin/bash\nexit 0\n");
    // In its own mount namespace a tmpfs hides the scratch directory; the template,
    // still its working directory, is bound where the build filesystem will be.
    const std::string work = workDir().string();
    ProcessOptions options;
    options.argv = {"unshare", "--mount", "--propagation", "private", "bash", "-c",
                    "set -e; cd " + quote((dir / "template").string()) + "; mount -t tmpfs none " +
                        quote(dir.path().string()) + "; mkdir " + quote(work) + "; mount --no-canonicalize --bind . " + quote(work) +
                        "; exec chroot " + quote(work) + " sleep 600"};
    Process other(options);
    const fs::path otherRoot = fs::path("/proc") / std::to_string(other.pid()) / "root";
    ASSERT_TRUE(other.waitUntil([&] {
        std::error_code error;
        return fs::read_symlink(otherRoot, error) == workDir() && readFile(otherRoot.parent_path() / "comm") == "sleep\n";
    })) << other.err();

    const ProcessResult result = run(sources("os/base/plain"), {"--keep-build-fs"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(fs::is_regular_file(archiveOf("plain")));
    EXPECT_TRUE(other.running()) << "a process of another mount namespace was stopped";
    // Unmounting stops what is rooted in the build filesystem, and nothing else.
    const ProcessResult unmount = run(dir.path(), {"--unmount-build-fs"});
    EXPECT_EQ(unmount.exitCode, 0) << unmount.err;
    EXPECT_TRUE(other.running()) << "a process of another mount namespace was stopped on unmount";
}

// A run killed outright holds its lock no longer; unmounting afterwards stops what it
// left running inside the build filesystem.
TEST_F(CvBuildGuard, RunKilledOutrightLeavesTheLockFreeAndItsProcessesAreStoppedOnUnmount)
{
    writePackageSource(sources("os/base/slow"), packageYaml("slow", "1"), waitingBuildSh());
    // Killed outright, the run cannot remove its command's log files: they stay in a
    // temporary directory of the test's own.
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    Process killed(cvBuildOptions(sources("os/base/slow"), {"-c", configDir().string()}, {{"TMPDIR", tmp.string()}}));
    const fs::path marker = workDir() / "pkg-build/marker";
    ASSERT_TRUE(killed.waitUntil([&] { return fs::exists(marker) && readFile(marker) == "started\n"; })) << killed.err();
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait(runBound).signal, SIGKILL);
    ASSERT_FALSE(processesInside(workDir()).empty()) << "build.sh outlives cv-build";

    const ProcessResult unmount = run(dir.path(), {"--unmount-build-fs"});
    EXPECT_EQ(unmount.exitCode, 0) << unmount.err;
    EXPECT_EQ(processesInside(workDir()), std::vector<pid_t>{});
    EXPECT_EQ(mountsBelow(workDir()), std::vector<std::string>{});
}

// A signal ends build.sh too: with the build filesystem kept, and so not unmounted, what
// build.sh started in a session of its own is stopped all the same.
TEST_F(CvBuildGuard, SignalWithTheBuildFsKeptStopsWhatBuildShStarted)
{
    writePackageSource(sources("os/base/slow"), packageYaml("slow", "1"),
                       waitingBuildSh("setsid bash -c 'echo $$ > /pkg-build/escaped; exec sleep 600' "
                                      ">/dev/null 2>&1 </dev/null &\n"
                                      "while [ ! -s /pkg-build/escaped ]; do sleep 0.01; done\n"));
    Process cvBuild(cvBuildOptions(sources("os/base/slow"), {"-c", configDir().string(), "--keep-build-fs"}));
    const fs::path marker = workDir() / "pkg-build/marker";
    ASSERT_TRUE(cvBuild.waitUntil([&] { return fs::exists(marker) && readFile(marker) == "started\n"; }))
        << cvBuild.err();

    cvBuild.signal(SIGTERM);
    const ProcessResult result = cvBuild.wait(runBound);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(result.err.ends_with("Error: Interrupted by SIGTERM\nUse --help for help.\n")) << result.err;
    EXPECT_EQ(processesInside(workDir()), std::vector<pid_t>{});
    EXPECT_TRUE(PackageBuilder::hasMountedRuntimeFilesystems(workDir())) << "the build filesystem is kept";
}

// What build.sh leaves running is stopped when build.sh ends: the build neither waits
// for it nor fails to unmount because of it, and the result is build.sh's own status.
struct LeftRunningCase {
    std::string name;
    std::string buildSh;
    int exitCode;    // of cv-build
    int buildStatus; // build.sh's, as the printed result shows it
};

class CvBuildLeftRunning : public CvBuildGuard, public testing::WithParamInterface<LeftRunningCase> {};

TEST_P(CvBuildLeftRunning, IsStoppedBeforeThePackageIsPackedOrTheBuildFsUnmounted)
{
    const auto& c = GetParam();
    writePackageSource(sources("os/base/bg"), packageYaml("bg", "1"),
                       "#!/bin/bash\n" + c.buildSh +
                           "echo $! > /pkg-build/pid\n"
                           "echo done > \"$CVPM_PACKAGE_BUILD_DIST_DIR/built\"\n"
                           "exit " + std::to_string(c.buildStatus) + "\n");

    const ProcessResult result = run(sources("os/base/bg"), {});
    ASSERT_FALSE(result.timedOut) << "cv-build waited for what build.sh left running\n" << result.err;
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_TRUE(contains(result.err, "[exitCode:" + std::to_string(c.buildStatus) + ", ")) << result.err;
    EXPECT_FALSE(contains(result.err, "umount-build-chroot failed")) << result.err;
    EXPECT_EQ(processesInside(dir.path()), std::vector<pid_t>{});
    EXPECT_EQ(mountsBelow(dir.path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(workDir())) << "the build filesystem is cleaned";
    EXPECT_EQ(fs::is_regular_file(archiveOf("bg")), c.exitCode == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CvBuildLeftRunning,
    testing::Values(
        LeftRunningCase{"HoldingTheOutputPipe", "sleep 600 &\n", 0, 0},
        LeftRunningCase{"DetachedFromTheOutput", "sleep 600 >/dev/null 2>&1 </dev/null &\n", 0, 0},
        LeftRunningCase{"IgnoringTerm", "(trap '' TERM; sleep 600; sleep 600) >/dev/null 2>&1 &\n", 0, 0},
        // build.sh ends only once the process has left its session.
        LeftRunningCase{"InASessionOfItsOwn",
                        "setsid bash -c 'echo $$ > /pkg-build/escaped; exec sleep 600' >/dev/null 2>&1 </dev/null &\n"
                        "while [ ! -s /pkg-build/escaped ]; do sleep 0.01; done\n",
                        0, 0},
        LeftRunningCase{"AfterAFailingBuild", "sleep 600 &\n", 1, 4}),
    RowName());

// Package files below the runtime mounts land in the build filesystem's own tree, never
// in the host's /dev or on the mounted file systems.
TEST_F(CvBuildGuard, PackageFilesBelowRuntimeMountsStayInTheBuildFsTree)
{
    const std::string name = "corvane-test-" + dir.path().filename().string();
    ASSERT_FALSE(fs::exists(fs::path("/dev") / name));
    writePackageSource(sources("os/base/devfiles"), packageYaml("devfiles", "1"),
                       "#!/bin/bash\nset -e\n"
                       "mkdir -p \"$CVPM_PACKAGE_BUILD_DIST_DIR/dev\" \"$CVPM_PACKAGE_BUILD_DIST_DIR/run\"\n"
                       "echo packaged > \"$CVPM_PACKAGE_BUILD_DIST_DIR/dev/" + name + "\"\n"
                       "echo packaged > \"$CVPM_PACKAGE_BUILD_DIST_DIR/run/" + name + "\"\n");
    const Corvane::Finally removeStray([&] {
        std::error_code ignored;
        fs::remove(fs::path("/dev") / name, ignored);
    });

    const ProcessResult result = run(sources("os/base/devfiles"), {"--keep-build-fs"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_FALSE(fs::exists(fs::path("/dev") / name)) << "written into the host's /dev";
    EXPECT_FALSE(fs::exists(workDir() / "run" / name)) << "written onto the mounted run";
    EXPECT_TRUE(PackageBuilder::hasMountedRuntimeFilesystems(workDir())) << "mounted again after the install";

    const ProcessResult unmount = run(dir.path(), {"--unmount-build-fs"});
    EXPECT_EQ(unmount.exitCode, 0) << unmount.err;
    EXPECT_EQ(readFile(workDir() / "dev" / name), "packaged\n");
    EXPECT_EQ(readFile(workDir() / "run" / name), "packaged\n");
}

// A mount left in the build tree fails the run naming it; what is mounted there is never
// removed, not by this run's next package nor by a later run on the kept build
// filesystem.
TEST_F(CvBuildGuard, MountLeftInTheBuildTreeFailsTheRunAndKeepsWhatIsBehindIt)
{
    writeFile(dir / "host/precious", "host data\n");
    writePackageSource(sources("os/base/a-binds"), packageYaml("a-binds", "1"),
                       waitingBuildSh("mkdir -p /pkg-build/build/bound\n"));
    writePackageSource(sources("os/base/b-next"), packageYaml("b-next", "1"), "#!/bin/bash\nexit 0\n");

    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "build filesystem kept" : "build filesystem torn down");
        std::vector<std::string> arguments{"-c", configDir().string(), "--build-all"};
        if (keep) {
            arguments.push_back("--keep-build-fs");
        }
        Process cvBuild(cvBuildOptions(dir.path(), arguments));
        const fs::path marker = workDir() / "pkg-build/marker";
        ASSERT_TRUE(cvBuild.waitUntil([&] { return fs::exists(marker) && readFile(marker) == "started\n"; }))
            << cvBuild.err();
        const fs::path bound = workDir() / "pkg-build/build/bound";
        ASSERT_EQ(runCommand("mount --bind " + quote((dir / "host").string()) + " " + quote(bound.string())).exitCode, 0);
        writeFile(workDir() / "pkg-build/release", "");
        const ProcessResult result = cvBuild.wait(runBound);

        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_TRUE(contains(result.err, "Error: The build left a file system mounted at '" + bound.string() + "'"))
            << result.err;
        EXPECT_EQ(readFile(dir / "host/precious"), "host data\n");
        EXPECT_FALSE(fs::exists(archiveOf("a-binds")));
        EXPECT_FALSE(fs::exists(archiveOf("b-next")));
        if (keep) {
            const auto left = mountsBelow(workDir());
            EXPECT_NE(std::find(left.begin(), left.end(), bound.string()), left.end()) << "kept as it was left";
            // A later run on the kept build filesystem never removes through the mount.
            const ProcessResult later = run(sources("os/base/b-next"), {"--existing-build-fs"});
            EXPECT_EQ(later.exitCode, 1) << later.err;
            EXPECT_TRUE(contains(later.err, "'" + bound.string() + "'")) << later.err;
            // The cleaning before the package is part of its build, and its failure
            // is reported as the package's.
            EXPECT_TRUE(contains(later.err, "Build report [R2]: package build failed: b-next\n")) << later.err;
            EXPECT_EQ(readFile(dir / "host/precious"), "host data\n");
        } else {
            EXPECT_EQ(mountsBelow(dir.path()), std::vector<std::string>{});
            EXPECT_FALSE(fs::exists(workDir()));
        }
    }
}

// A work directory that is the root of a file system of its own is emptied, not
// removed, when it is prepared and cleaned.
TEST_F(CvBuildGuard, WorkDirThatIsAMountPointIsEmptiedAndStaysMounted)
{
    fs::create_directories(workDir());
    // Room for the template's programs.
    const TmpfsMount own(workDir(), "512m");
    writeFile(workDir() / "stale", "from an earlier build\n");
    writePackageSource(sources("os/base/plain"), packageYaml("plain", "1"), "#!/bin/bash\nexit 0\n");

    const ProcessResult result = run(sources("os/base/plain"), {});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(fs::is_regular_file(archiveOf("plain")));
    EXPECT_TRUE(PackageBuilder::isMountPoint(workDir()));
    EXPECT_TRUE(fs::is_empty(workDir())) << "cleaned by emptying";
    EXPECT_EQ(mountsBelow(workDir()), std::vector<std::string>{});
}

} // namespace
