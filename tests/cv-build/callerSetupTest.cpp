// cv-build started the odd ways a caller may start it (a signal ignored, a standard
// output that cannot be written), and what the commands it runs get from it: only their
// standard streams and the caller's ignored signals, with no log files left behind.
#include "tests/common/inheritance.h"
#include "tests/cv-build/cvBuildTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Corvane::Test;
using namespace Corvane::Test::CvBuild;

namespace {

const char* const buildFsScripts[] = {"prepare-build-fs", "mount-build-chroot", "umount-build-chroot",
                                      "clean-build-fs"};

// A configuration whose build-filesystem scripts are stand-ins that record what they
// were given; the run has a temporary directory of its own.
class CvBuildCallerSetup : public testing::Test {
protected:
    void SetUp() override
    {
        files.templatePath = (dir / "template").string();
        fs::create_directories(dir / "sources");
        fs::create_directories(records);
        fs::create_directories(tmp);
        files.write(configDir);
        for (const char* script : buildFsScripts) {
            writeFile(share / "cv-build/bin" / script, "#!/bin/sh\n" + recordingLines(records), 0755);
        }
    }

    ProcessOptions buildAll() const
    {
        ProcessOptions options = cvBuildOptions(dir.path(), {"-c", configDir.string(), "--build-all"},
                                                {{"TMPDIR", tmp.string()}});
        options.prepare = closeInheritedDescriptors;
        return options;
    }

    ScratchDir dir{"cvbuild-caller-"};
    fs::path share = dir / "share";
    fs::path configDir = dir / "config";
    fs::path records = dir / "records";
    fs::path tmp = dir / "tmp";
    ConfigFiles files = ConfigFiles::below(dir.path(), share);
};

TEST_F(CvBuildCallerSetup, CommandsGetOnlyTheirStandardStreamsAndLeaveNoLogFiles)
{
    const ProcessResult run = runProcess(buildAll());
    ASSERT_EQ(run.exitCode, 0) << run.err;

    expectOnlyStandardStreams(records, std::size(buildFsScripts));
    EXPECT_EQ(entryNames(tmp), std::vector<std::string>{});
}

// An empty TMPDIR counts as unset, as the C library and coreutils read it.
TEST_F(CvBuildCallerSetup, EmptyTemporaryDirectoryVariableMeansTheDefault)
{
    ProcessOptions options = buildAll();
    options.environment["TMPDIR"] = std::string();
    const ProcessResult run = runProcess(options);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    expectOnlyStandardStreams(records, std::size(buildFsScripts));
}

// Under nohup the hang-up neither stops the build nor reaches the scripts.
bool ignoreHangUp()
{
    return closeInheritedDescriptors() && ::signal(SIGHUP, SIG_IGN) != SIG_ERR;
}

TEST_F(CvBuildCallerSetup, HangUpIgnoredAtStartStaysIgnored)
{
    const fs::path started = dir / "started";
    const fs::path release = dir / "release";
    writeFile(share / "cv-build/bin/prepare-build-fs",
              "#!/bin/sh\n" + recordingLines(records) + ": > " + quote(started.string()) +
                  "\n"
                  "for i in $(seq 600); do [ -e " + quote(release.string()) + " ] && exit 0; sleep 0.1; done\n"
                  "exit 1\n",
              0755);
    ProcessOptions options = buildAll();
    options.prepare = ignoreHangUp;
    Process run(options);
    ASSERT_TRUE(run.waitUntil([&] { return fs::exists(started); })) << run.err();
    run.signal(SIGHUP);
    writeFile(release, "");
    const ProcessResult result = run.wait(2min);
    EXPECT_EQ(result.signal, 0) << strsignal(result.signal);
    EXPECT_EQ(result.exitCode, 0) << result.err;

    const std::vector<std::string> statuses = Corvane::Test::records(records, "status");
    EXPECT_EQ(statuses.size(), std::size(buildFsScripts));
    for (const auto& status : statuses) {
        EXPECT_TRUE(ignoresSignal(status, SIGHUP)) << status;
    }
}

TEST(CvBuildOutput, HelpThatCannotBeWrittenFailsTheRun)
{
    ScratchDir dir;
    ProcessOptions options = cvBuildOptions(dir.path(), {"--help"});
    options.prepare = standardOutputToAFullDevice;
    const ProcessResult run = runProcess(options);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(contains(run.err, "standard output") && contains(run.err, std::strerror(ENOSPC))) << run.err;
}

} // namespace
