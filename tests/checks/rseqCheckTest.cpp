#include "tests/checks/checkRun.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/rseq.h>
#include <tuple>
#include <vector>

namespace Corvane::Test {
namespace {

struct RseqProgram {
    const char* name;
    std::string path;
};

const RseqProgram rseqPrograms[] = {
    {"x86_64", CHECKS_RSEQ_CHECK},
    {"i386", CHECKS_RSEQ_CHECK_32},
};

class RseqCheckRegistered : public testing::TestWithParam<RseqProgram> {};

// glibc registers every thread, so both the main thread and the new one are refused a
// second registration with EBUSY.
TEST_P(RseqCheckRegistered, BothThreadsAreRefusedWithBusy)
{
    ProcessResult run = runCheck(GetParam().path, {{"GLIBC_TUNABLES", std::nullopt}});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");

    std::smatch match;
    ASSERT_TRUE(std::regex_match(run.out, match,
                                 std::regex("rseq: size=([0-9]+) result=-1 errno=16 \\(expected EBUSY=16\\)\n"
                                            "rseq: size=\\1 result=-1 errno=16 \\(expected EBUSY=16\\)\n")))
        << run.out;
    // glibc may report less than the kernel's minimum of 32; the check passes at least
    // that. Both multiarch builds of glibc are one version and report the same size.
    EXPECT_EQ(std::stoul(match[1]), std::max(32u, __rseq_size));
}

INSTANTIATE_TEST_SUITE_P(Checks, RseqCheckRegistered, testing::ValuesIn(rseqPrograms),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

class RseqCheckUnregistered : public testing::TestWithParam<RseqProgram> {};

// With registration switched off glibc reports a size of 0; the check must stop on the
// main thread before any system call.
TEST_P(RseqCheckUnregistered, ReportsOnStandardErrorAndFails)
{
    ProcessResult run = runCheck(GetParam().path, {{"GLIBC_TUNABLES", "glibc.pthread.rseq=0"}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "rseq is not registered\n");
}

INSTANTIATE_TEST_SUITE_P(Checks, RseqCheckUnregistered, testing::ValuesIn(rseqPrograms),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
} // namespace Corvane::Test
