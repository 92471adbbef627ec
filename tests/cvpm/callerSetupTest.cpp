// cvpm started the odd ways a caller may start it: with a signal ignored (nohup, a
// script's background job), with standard descriptors closed, with a standard output
// that cannot be written. And what its commands get from it: only their standard
// streams, the caller's ignored signals, and no log files left behind.
#include "tests/common/httpServer.h"
#include "tests/common/inheritance.h"
#include "tests/common/process.h"
#include "tests/common/testSupport.h"
#include "tests/cvpm/cvpmTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Corvane::Test::HttpServer;
using Corvane::Test::Process;
using Corvane::Test::ScratchDir;
using Corvane::Test::closeInheritedDescriptors;
using Corvane::Test::contains;
using Corvane::Test::entryNames;
using Corvane::Test::expectOnlyStandardStreams;
using Corvane::Test::ignoresSignal;
using Corvane::Test::recordingLines;
using Corvane::Test::standardOutputToAFullDevice;
using Corvane::Test::readFile;
using Corvane::Test::writeFile;
using namespace Corvane::Test::Cvpm;

namespace {

const std::string database = "/var/lib/cvpm/packages.db";

// "front" needs "helper", so installing it asks for confirmation.
const HttpServer& repository()
{
    static const ScratchDir root("cvpm-caller-repo-");
    static const HttpServer server = [] {
        publish(root.path(), {"helper", "1.0", {}, {{"usr/share/helper/readme", "helper"}}});
        publish(root.path(), {"front", "1.0", {"helper"}, {{"usr/share/front/readme", "front"}}});
        return HttpServer(HttpServer::Kind::Python, root.path());
    }();
    return server;
}

// A configuration, an installation root, a temporary directory of the run's own and a
// stand-in "tar" first in PATH that records what it was given (its descriptors, as
// "ls -l" shows those of a child, and its ignored signals) before it runs the real one.
class cvpmCallerSetup : public testing::Test {
protected:
    void SetUp() override
    {
        writePkgYml(configDir, database, repository().url(), (work / "cache").string());
        fs::create_directories(tmp);
        fs::create_directories(records);
        writeFile(work / "bin/tar", "#!/bin/sh\n" + recordingLines(records) + "exec /usr/bin/tar \"$@\"\n", 0755);
    }

    CvpmOptions options(const std::string& input = "") const
    {
        CvpmOptions result;
        result.input = input;
        result.environment["TMPDIR"] = tmp.string();
        result.environment["PATH"] = (work / "bin").string() + ":" + std::getenv("PATH");
        result.prepare = closeInheritedDescriptors;
        return result;
    }

    std::vector<std::string> withRoot(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"--config", configDir.string(), "--prefix", root.string()});
        return args;
    }

    CvpmRun cvpm(std::vector<std::string> args, const CvpmOptions& given) const
    {
        return runCvpm(withRoot(std::move(args)), given);
    }

    std::string listed() const
    {
        const CvpmRun run = cvpm({"list"}, options());
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run.out;
    }

    std::string logOf(const CvpmRun& run) const
    {
        const fs::path log = operationLogPath(run.err);
        if (log.empty() || !fs::is_regular_file(log)) {
            ADD_FAILURE() << "no operation log named by:\n" << run.err;
            return {};
        }
        return readFile(log);
    }

    fs::path logDir() const { return root.string() + database + ".logs"; }

    ScratchDir work{"cvpm-caller-"};
    fs::path configDir = work / "config";
    fs::path root = work / "root";
    fs::path tmp = work / "tmp";
    fs::path records = work / "records";
};

TEST_F(cvpmCallerSetup, CommandsGetOnlyTheirStandardStreamsAndLeaveNoLogFiles)
{
    const CvpmRun install = cvpm({"install", "front"}, options("y\n"));
    ASSERT_EQ(install.exitCode, 0) << install.err;
    const CvpmRun uninstall = cvpm({"uninstall", "helper"}, options("y\n"));
    ASSERT_EQ(uninstall.exitCode, 0) << uninstall.err;

    // Inspections of both archives and both extractions for installing.
    expectOnlyStandardStreams(records, 4);
    EXPECT_EQ(entryNames(tmp), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------
// A signal ignored when cvpm starts stays ignored: it neither stops the run nor
// declines the prompt, and the commands the run starts get it ignored too.

struct IgnoredCase {
    const char* name;
    int number;
};

void PrintTo(const IgnoredCase& row, std::ostream* out)
{
    *out << row.name;
}

class cvpmIgnoredSignal : public cvpmCallerSetup, public testing::WithParamInterface<IgnoredCase> {};

// The signal the child is to ignore; set by the test before the fork.
int signalToIgnore = 0;

bool ignoreTheSignal()
{
    return closeInheritedDescriptors() && ::signal(signalToIgnore, SIG_IGN) != SIG_ERR;
}

TEST_P(cvpmIgnoredSignal, NeitherStopsTheRunNorAnswersThePrompt)
{
    signalToIgnore = GetParam().number;
    CvpmOptions given = options();
    given.keepInputOpen = true;
    given.prepare = ignoreTheSignal;
    Process run(cvpmProcessOptions(withRoot({"install", "front"}), given));
    ASSERT_TRUE(run.waitForOutput("[y/N] ")) << run.err();
    run.signal(GetParam().number);
    run.writeInput("y\n");
    run.closeInput();
    const CvpmRun result = cvpmRunOf(run.wait(2min));
    EXPECT_EQ(result.signal, 0) << strsignal(result.signal);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(result.err.ends_with(successLine)) << result.err;
    EXPECT_EQ(listed(), "front\nhelper\n");

    const std::vector<std::string> statuses = Corvane::Test::records(records, "status");
    EXPECT_FALSE(statuses.empty());
    for (const auto& status : statuses) {
        EXPECT_TRUE(ignoresSignal(status, GetParam().number)) << status;
    }
}

INSTANTIATE_TEST_SUITE_P(cvpm, cvpmIgnoredSignal,
                         testing::Values(IgnoredCase{"HangUpUnderNohup", SIGHUP},
                                         IgnoredCase{"InterruptInABackgroundJob", SIGINT}),
                         [](const testing::TestParamInfo<IgnoredCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------
// Standard descriptors that the caller closed.

bool closeStandardInput()
{
    return closeInheritedDescriptors() && ::close(0) == 0;
}

bool closeStandardOutputAndError()
{
    return closeInheritedDescriptors() && ::close(1) == 0 && ::close(2) == 0;
}

TEST_F(cvpmCallerSetup, ClosedStandardInputDeclinesThePromptAtOnce)
{
    CvpmOptions given = options();
    given.prepare = closeStandardInput;
    const CvpmRun run = cvpmRunOf(Corvane::Test::runProcess(cvpmProcessOptions(withRoot({"install", "front"}), given),
                                                            1min));
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_TRUE(run.err.ends_with("[y/N] " + cancelledLine)) << run.err;
    EXPECT_EQ(listed(), "");
}

TEST_F(cvpmCallerSetup, ClosedStandardOutputAndErrorStillTakeTheAnswer)
{
    CvpmOptions given = options("y\n");
    given.prepare = closeStandardOutputAndError;
    const CvpmRun run = cvpmRunOf(Corvane::Test::runProcess(cvpmProcessOptions(withRoot({"install", "front"}), given),
                                                            2min));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(listed(), "front\nhelper\n");
    // Nothing reached the terminal; the log has it all.
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(logDir())) {
        logs.push_back(entry.path());
    }
    ASSERT_EQ(logs.size(), 1u);
    const std::string logged = readFile(logs.front());
    EXPECT_TRUE(contains(logged, "Are you sure you want to install 2 packages? [y/N] ")) << logged;
    EXPECT_TRUE(logged.ends_with(successLine)) << logged;
}

// An empty TMPDIR counts as unset, as the C library and coreutils read it.
TEST_F(cvpmCallerSetup, EmptyTemporaryDirectoryVariableMeansTheDefault)
{
    packArchive({"local", "1.0", {}, {{"usr/share/local/readme", "local"}}}, work / "local.tar.bz2");
    CvpmOptions given = options();
    given.environment["TMPDIR"] = "";
    const CvpmRun run = cvpm({"install", "--file", (work / "local.tar.bz2").string()}, given);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.err.ends_with(successLine)) << run.err;
    EXPECT_EQ(readFile(root / "usr/share/local/readme"), "local");
}

// ---------------------------------------------------------------------------------
// A standard output that cannot take what cvpm writes fails the run.

TEST_F(cvpmCallerSetup, OutputThatCannotBeWrittenFailsTheRun)
{
    const CvpmRun install = cvpm({"install", "front"}, options("y\n"));
    ASSERT_EQ(install.exitCode, 0) << install.err;

    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, withRoot({"list"})}) {
        CvpmOptions given = options();
        given.prepare = standardOutputToAFullDevice;
        const CvpmRun run = runCvpm(args, given);
        EXPECT_EQ(run.exitCode, 1) << args.back();
        EXPECT_TRUE(contains(run.err, "standard output") && contains(run.err, std::strerror(ENOSPC)))
            << args.back() << ":\n" << run.err;
    }
}

} // namespace
