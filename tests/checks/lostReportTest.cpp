#include "tests/checks/checkRun.h"
#include "tests/common/inheritance.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace Corvane::Test {
namespace {

// A check reports through its lines on standard output and its status together: when
// the lines cannot be written, the status must not say that the check passed.

const std::vector<std::string> softwareRendererScreen = {"-screen", "0", "640x480x24", "+extension", "GLX"};

struct CheckProgram {
    const char* name;
    std::string path;
    bool needsDisplay;
};

const CheckProgram checkPrograms[] = {
    {"runtime_check", CHECKS_RUNTIME_CHECK, false},
    {"rseq_check", CHECKS_RSEQ_CHECK, false},
    {"rseq_check_32", CHECKS_RSEQ_CHECK_32, false},
    {"graphics_check", CHECKS_GRAPHICS_CHECK, true},
    {"graphics_check_32", CHECKS_GRAPHICS_CHECK_32, true},
};

bool closeStandardOutput()
{
    return closeInheritedDescriptors() && ::close(1) == 0;
}

struct LostOutput {
    const char* name;
    bool (*prepare)();
    int reason;
};

const LostOutput lostOutputs[] = {
    {"StandardOutputOnAFullDevice", standardOutputToAFullDevice, ENOSPC},
    {"StandardOutputClosed", closeStandardOutput, EBADF},
};

std::string cannotWriteLine(int reason)
{
    return std::string("Error: Cannot write to standard output: ") + std::strerror(reason) + "\n";
}

// The environment a passing run of each check needs; the display server lives as long
// as the returned owner.
EnvironmentChanges passingEnvironment(const CheckProgram& program, std::unique_ptr<XvfbServer>& server)
{
    if (!program.needsDisplay)
        return {{"GLIBC_TUNABLES", std::nullopt}};
    server = std::make_unique<XvfbServer>(softwareRendererScreen);
    return {{"DISPLAY", server->display()}, {"LIBGL_ALWAYS_INDIRECT", std::nullopt}};
}

class CheckWithLostReport : public testing::TestWithParam<std::tuple<CheckProgram, LostOutput>> {};

TEST_P(CheckWithLostReport, FailsWithTheReasonOnStandardError)
{
    const auto& [program, lost] = GetParam();
    std::unique_ptr<XvfbServer> server;
    const EnvironmentChanges environment = passingEnvironment(program, server);
    // The same set-up passes while its report arrives.
    const ProcessResult passing = runCheck(program.path, environment);
    ASSERT_EQ(passing.exitCode, 0) << passing.err;

    const ProcessResult run = runCheck(program.path, environment, lost.prepare);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, cannotWriteLine(lost.reason));
}

INSTANTIATE_TEST_SUITE_P(Checks, CheckWithLostReport,
                         testing::Combine(testing::ValuesIn(checkPrograms), testing::ValuesIn(lostOutputs)),
                         [](const auto& testInfo) {
                             return std::string(std::get<0>(testInfo.param).name) + "_" + std::get<1>(testInfo.param).name;
                         });

// A check that failed keeps the status that names its failure; a lost report adds only
// its line on standard error.
struct FailedCheck {
    const char* name;
    std::string path;
    std::vector<std::string> serverArguments; // empty: no display
    EnvironmentChanges environment;
    int status;
    bool writesReport;
    const char* failureMessage; // on standard error before the line about the report
};

const FailedCheck failedChecks[] = {
    // A 5-6-5 screen reads the clear colour back outside the tolerance.
    {"graphics_check_PixelMismatch", CHECKS_GRAPHICS_CHECK, {"-screen", "0", "640x480x16", "+extension", "GLX"},
     {}, 4, true, ""},
    {"graphics_check_32_PixelMismatch", CHECKS_GRAPHICS_CHECK_32, {"-screen", "0", "640x480x16", "+extension", "GLX"},
     {}, 4, true, ""},
    {"graphics_check_NoGlxExtension", CHECKS_GRAPHICS_CHECK, {"-screen", "0", "640x480x24", "-extension", "GLX"},
     {}, 2, false, ""},
    {"graphics_check_NoDisplay", CHECKS_GRAPHICS_CHECK, {}, {{"DISPLAY", std::nullopt}}, 1, false, "No X display\n"},
    {"rseq_check_NotRegistered", CHECKS_RSEQ_CHECK, {}, {{"GLIBC_TUNABLES", "glibc.pthread.rseq=0"}}, 1, false,
     "rseq is not registered\n"},
    {"rseq_check_32_NotRegistered", CHECKS_RSEQ_CHECK_32, {}, {{"GLIBC_TUNABLES", "glibc.pthread.rseq=0"}}, 1, false,
     "rseq is not registered\n"},
};

class FailedCheckWithLostReport : public testing::TestWithParam<std::tuple<FailedCheck, LostOutput>> {};

TEST_P(FailedCheckWithLostReport, KeepsItsStatus)
{
    const auto& [check, lost] = GetParam();
    std::unique_ptr<XvfbServer> server;
    EnvironmentChanges environment = check.environment;
    if (!check.serverArguments.empty()) {
        server = std::make_unique<XvfbServer>(check.serverArguments);
        environment["DISPLAY"] = server->display();
        environment["LIBGL_ALWAYS_INDIRECT"] = std::nullopt;
    }

    const ProcessResult run = runCheck(check.path, environment, lost.prepare);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, check.status);
    EXPECT_EQ(run.out, "");
    // Where nothing was written, nothing was lost.
    EXPECT_EQ(run.err, check.failureMessage + (check.writesReport ? cannotWriteLine(lost.reason) : std::string()));
}

INSTANTIATE_TEST_SUITE_P(Checks, FailedCheckWithLostReport,
                         testing::Combine(testing::ValuesIn(failedChecks), testing::ValuesIn(lostOutputs)),
                         [](const auto& testInfo) {
                             return std::string(std::get<0>(testInfo.param).name) + "_" + std::get<1>(testInfo.param).name;
                         });

} // namespace
} // namespace Corvane::Test
