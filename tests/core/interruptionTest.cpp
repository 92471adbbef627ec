/*
 * Signals sent to the test process itself show that InterruptGuard turns them into a recorded
 * request, which Interruption reports through a flag, an exception and a pollable descriptor, and
 * that Shell ends a whole session of processes on one. The request is process-wide state and is
 * cleared when the guard ends, so each test makes its own guard before it sends a signal. The
 * session tests learn process ids from files the command writes, then wait for those processes to
 * disappear.
 */
#include "core/interruption.h"
#include "core/shell.h"
#include "tests/common/process.h"
#include "tests/common/testSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace Corvane;
using Corvane::Test::ScratchDir;

namespace {

struct SignalRow {
    const char* label;
    int number;
    const char* message;
};

class CoreInterruptGuard : public testing::TestWithParam<SignalRow> {};

// Handlers alone are compared; masks and flags are not.
bool sameDisposition(const struct sigaction& a, const struct sigaction& b)
{
    return a.sa_handler == b.sa_handler;
}

TEST_P(CoreInterruptGuard, RecordsTheSignalInsteadOfDyingAndRestoresTheDisposition)
{
    const SignalRow row = GetParam();
    struct sigaction before {};
    ASSERT_EQ(sigaction(row.number, nullptr, &before), 0);
    {
        InterruptGuard guard;
        EXPECT_FALSE(Interruption::requested());
        EXPECT_NO_THROW(Interruption::throwIfRequested());
        // With a single thread the signal is delivered before kill returns, so the checks below
        // need no waiting.
        ASSERT_EQ(kill(getpid(), row.number), 0);
        EXPECT_TRUE(Interruption::requested());
        EXPECT_EQ(Interruption::signalNumber(), row.number);
        pollfd wake{Interruption::descriptor(), POLLIN, 0};
        EXPECT_EQ(poll(&wake, 1, 0), 1) << "a waiter watching the descriptor wakes up";
        try {
            Interruption::throwIfRequested();
            ADD_FAILURE() << "no Interrupted";
        } catch (const Interrupted& error) {
            EXPECT_STREQ(error.what(), row.message);
            EXPECT_EQ(error.signalNumber(), row.number);
        }
    }
    EXPECT_FALSE(Interruption::requested());
    EXPECT_EQ(Interruption::descriptor(), -1);
    struct sigaction after {};
    ASSERT_EQ(sigaction(row.number, nullptr, &after), 0);
    EXPECT_TRUE(sameDisposition(before, after));
}

// Ignored by whoever started the process: the guard leaves it ignored, so it neither
// stops a run nor reaches a command the run starts.
TEST_P(CoreInterruptGuard, LeavesASignalIgnoredAtStartIgnored)
{
    const SignalRow row = GetParam();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(row.number, &ignore, &before), 0);
    {
        InterruptGuard guard;
        struct sigaction during {};
        ASSERT_EQ(sigaction(row.number, nullptr, &during), 0);
        EXPECT_EQ(during.sa_handler, SIG_IGN);
        ASSERT_EQ(kill(getpid(), row.number), 0);
        EXPECT_FALSE(Interruption::requested());
        pollfd wake{Interruption::descriptor(), POLLIN, 0};
        EXPECT_EQ(poll(&wake, 1, 0), 0);
    }
    struct sigaction after {};
    // One call reads what the guard left behind and puts back the disposition from before the
    // test, so the next row does not inherit SIG_IGN.
    ASSERT_EQ(sigaction(row.number, &before, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
}

INSTANTIATE_TEST_SUITE_P(Signals, CoreInterruptGuard,
                         testing::Values(SignalRow{"Interrupt", SIGINT, "Interrupted by SIGINT"},
                                         SignalRow{"Terminate", SIGTERM, "Interrupted by SIGTERM"},
                                         SignalRow{"HangUp", SIGHUP, "Interrupted by SIGHUP"}),
                         [](const testing::TestParamInfo<SignalRow>& row) { return std::string(row.param.label); });

TEST(CoreInterruption, BrokenPipeIsAnErrorInsideTheGuardAndTheDefaultForChildren)
{
    ScratchDir dir;
    InterruptGuard guard;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // By default SIGPIPE would end the process here before write could return its error.
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);

    // An ignored signal would stay ignored across exec: the runner's child must not
    // inherit the guard's choice.
    ShellConfig config;
    config.outputDir = dir.path().string();
    const ShellResult result = Shell::run("grep SigIgn /proc/self/status", config);
    const std::string line = Corvane::Test::readFile(result.stdoutPath);
    // The mask is hexadecimal with signal n at bit n-1: SIGPIPE is 13 on Linux, so ignoring it
    // alone would show as 1000. stoull skips the tab after the colon.
    const unsigned long long ignored = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U) << line;
}

TEST(CoreInterruption, DeferralLetsCleanUpRunToItsEnd)
{
    ScratchDir dir;
    InterruptGuard guard;
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    {
        Interruption::Deferral deferral;
        EXPECT_FALSE(Interruption::requested());
        // poll skips negative descriptors, so a waiter that passes this one on sees no wake-up.
        EXPECT_EQ(Interruption::descriptor(), -1);
        EXPECT_NO_THROW(Interruption::throwIfRequested());
        ShellConfig config;
        config.outputDir = dir.path().string();
        // The signal is already pending, so an exit code of 4 shows that the command was neither
        // refused nor stopped.
        EXPECT_EQ(Shell::run("sleep 0.2; exit 4", config).exitCode, 4);
    }
    // The deferral hides the request without dropping it.
    EXPECT_TRUE(Interruption::requested());
    EXPECT_THROW(Interruption::throwIfRequested(), Interrupted);
}

TEST(CoreInterruption, SleepEndsWhenASignalArrives)
{
    InterruptGuard guard;
    // The signal goes to the process and may be handled on either thread, so the sleeper cannot
    // count on its own system call being interrupted.
    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(getpid(), SIGHUP);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(Interruption::sleepFor(std::chrono::minutes(10)), Interrupted);
    sender.join();
    // One minute lies far above the 50 milliseconds and far below the full sleep, so a slow
    // machine does not blur the result.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A last check catches a condition that became true during the final sleep.
    return condition();
}

// Call this after the command has printed "started": stoi throws on a file that is still empty. It
// stops at the newline that echo writes.
std::vector<pid_t> recordedPids(const fs::path& dir)
{
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".pid") {
            pids.push_back(std::stoi(Corvane::Test::readFile(entry.path())));
        }
    }
    return pids;
}

struct SessionRow {
    const char* label;
    // Runs with PIDS as the directory for "<name>.pid" files; prints "started" when all
    // its processes are there.
    const char* command;
    // Must not be null, as the test reads its first character.
    const char* logged; // a line the command's own clean-up wrote, if any
};

class CoreShellInterruption : public testing::TestWithParam<SessionRow> {};

TEST_P(CoreShellInterruption, SignalStopsTheWholeSessionAndEndsTheRunAsInterrupted)
{
    const SessionRow row = GetParam();
    ScratchDir dir;
    fs::create_directories(dir / "pids");
    ShellConfig config;
    config.outputDir = (dir / "logs").string();
    config.stdoutFileName = "out";
    const std::string command = "PIDS=" + Corvane::Test::quote((dir / "pids").string()) + "; echo $$ > $PIDS/shell.pid; " +
                                row.command;

    InterruptGuard guard;
    Shell shell(command, config);
    // An earlier signal could hit the shell before its trap is set, and recordedPids could miss
    // processes whose files are not written yet.
    ASSERT_TRUE(eventually([&] {
        return fs::exists(dir / "logs/out") && Corvane::Test::readFile(dir / "logs/out").find("started") != std::string::npos;
    }));
    const std::vector<pid_t> pids = recordedPids(dir / "pids");
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);

    try {
        // get waits for the run to end and passes on its exception.
        shell.result.get();
        ADD_FAILURE() << "the run ended normally";
    } catch (const Interrupted& error) {
        EXPECT_STREQ(error.what(), "Interrupted by SIGTERM");
    }
    for (const pid_t pid : pids) {
        // A killed process can stay listed for a moment until it is reaped, so each one gets time
        // to go.
        EXPECT_TRUE(eventually([pid] { return !Corvane::Test::processRunning(pid); })) << "process " << pid << " is left";
    }
    if (*row.logged != '\0') {
        EXPECT_NE(Corvane::Test::readFile(dir / "logs/out").find(row.logged), std::string::npos);
    }
}

// "set -m" gives the job its own process group, which a signal to the shell's group alone would
// miss. In the last row sleep inherits the ignored TERM, so neither process ends on SIGTERM and a
// signal that cannot be ignored is needed.
INSTANTIATE_TEST_SUITE_P(
    Sessions, CoreShellInterruption,
    testing::Values(
        SessionRow{"ChildAndItsCommand", "sleep 300 & echo $! > $PIDS/sleep.pid; echo started; wait", ""},
        SessionRow{"JobInAProcessGroupOfItsOwn",
                   "set -m; sleep 300 & echo $! > $PIDS/job.pid; set +m; echo started; wait", ""},
        SessionRow{"ChildThatCleansUpOnTerminate",
                   "trap 'echo cleaning up; exit 3' TERM; sleep 300 & echo $! > $PIDS/sleep.pid; echo started; wait",
                   "cleaning up"},
        SessionRow{"ChildThatIgnoresTerminate", "trap '' TERM; sleep 300 & echo $! > $PIDS/sleep.pid; echo started; wait",
                   ""}),
    [](const testing::TestParamInfo<SessionRow>& row) { return std::string(row.param.label); });

TEST(CoreShellInterruption, RunAfterTheSignalDoesNotStart)
{
    ScratchDir dir;
    ShellConfig config;
    config.outputDir = (dir / "logs").string();
    InterruptGuard guard;
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    // The constructor itself has to throw, before even the log directory is made.
    EXPECT_THROW(Shell("touch " + Corvane::Test::quote((dir / "ran").string()), config), Interrupted);
    EXPECT_FALSE(fs::exists(dir / "ran"));
    EXPECT_FALSE(fs::exists(dir / "logs"));
}

} // namespace
