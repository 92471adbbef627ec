// A run that stops what its command leaves running once the command itself ends.
#include "core/shell.h"
#include "tests/common/process.h"
#include "tests/common/testSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace fs = std::filesystem;
using namespace Corvane;
using Corvane::Test::processRunning;
using Corvane::Test::quote;
using Corvane::Test::readFile;
using Corvane::Test::ScratchDir;

namespace {

struct SessionEndCase {
    std::string name;
    std::string command; // "{pid}" stands for the file that gets the background process's pid
    int exitCode;
    bool stoppedByTheRun; // false: it left the session, only the pipes are not waited for
};

void PrintTo(const SessionEndCase& row, std::ostream* out)
{
    *out << row.name;
}

class CoreShellSessionEnd : public testing::TestWithParam<SessionEndCase> {};

TEST_P(CoreShellSessionEnd, LeftoversAreStoppedAndTheResultIsTheCommandsOwn)
{
    const auto& c = GetParam();
    ScratchDir dir;
    const fs::path pidFile = dir / "pid";
    std::string command = c.command;
    for (auto at = command.find("{pid}"); at != std::string::npos; at = command.find("{pid}")) {
        command.replace(at, 5, quote(pidFile.string()));
    }

    ShellConfig config;
    config.outputDir = dir.path().string();
    config.stopSessionAtEnd = true;
    Shell shell(command, config);
    const ShellResult result = shell.result.get();

    const pid_t left = std::stoi(readFile(pidFile));
    if (!c.stoppedByTheRun) {
        EXPECT_TRUE(processRunning(left));
        ::kill(left, SIGKILL);
    }
    EXPECT_FALSE(processRunning(left) && c.stoppedByTheRun) << "process " << left << " still runs";
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(readFile(result.stdoutPath), "before\nafter\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreShellSessionEnd,
    testing::Values(
        SessionEndCase{"BackgroundChildHoldingThePipes", "echo before; sleep 600 & echo $! > {pid}; echo after", 0, true},
        SessionEndCase{"IgnoringTerm", "echo before; (trap '' TERM; sleep 600; sleep 600) & echo $! > {pid}; echo after; exit 3",
                       3, true},
        SessionEndCase{"InAGroupOfItsOwn", "echo before; set -m; sleep 600 & echo $! > {pid}; echo after", 0, true},
        // The command ends only once the process has left its session.
        SessionEndCase{"InASessionOfItsOwn",
                       "echo before; setsid sh -c \"echo \\$\\$ > {pid}; exec sleep 600\" & "
                       "while [ ! -s {pid} ]; do sleep 0.01; done; echo after",
                       0, false}),
    [](const testing::TestParamInfo<SessionEndCase>& row) { return row.param.name; });

} // namespace
