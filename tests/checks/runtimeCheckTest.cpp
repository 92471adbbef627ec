/*
 * Runs the runtime check twice through `runCheck`: once in the normal environment, where it must
 * print its single success line, and once where "localhost" does not resolve, where it must abort.
 * The second run replaces two files under /etc by bind mounts that exist only in the child's mount
 * namespace.
 */
#include "tests/checks/checkRun.h"
#include "tests/common/testSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace Corvane::Test {
namespace {

TEST(RuntimeCheck, PrintsTheSuccessLineOnly)
{
    ProcessResult run = runCheck(CHECKS_RUNTIME_CHECK, {});
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "64-bit C++: threads, exceptions, math, allocation and NSS passed\n");
    EXPECT_EQ(run.err, "");
}

// A private mount namespace in which "localhost" cannot be resolved: no hosts entry
// and no name service besides the hosts file.
class RuntimeCheckWithoutLocalhost : public testing::Test {
protected:
    // Declared before the two paths, which are built from it during initialization.
    ScratchDir scratch{"corvane-runtime-check-"};
    std::string hosts = (scratch / "hosts").string();
    std::string nsswitch = (scratch / "nsswitch.conf").string();

    void SetUp() override
    {
        writeFile(hosts, "");
        writeFile(nsswitch, "hosts: files\n");
    }

    // Runs in the child before exec. The mounts are made private first, as bind mounts could
    // otherwise spread to the host's namespace. The chain stops at the first failure, leaving its
    // errno for the report.
    bool isolate() const
    {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
               mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
    }
};

TEST_F(RuntimeCheckWithoutLocalhost, AbortsAtTheLookupAssertionAfterTheOthersPassed)
{
    ProcessResult run = runCheck(CHECKS_RUNTIME_CHECK, {}, [this] { return isolate(); });
    // Status and message are tested together, so that a check which itself ended with this status
    // is not skipped.
    if (run.exitCode == preparationFailedStatus && run.err.ends_with("preparation failed\n"))
        GTEST_SKIP() << "no private mount namespace here: " << run.err;

    EXPECT_EQ(run.signal, SIGABRT);
    EXPECT_EQ(run.out, "");
    // Only the third assertion may fire: the sum and the exception came first.
    EXPECT_TRUE(std::regex_match(run.err, std::regex("runtime-check: [^\n]*runtime\\.cpp:[0-9]+: int main\\(\\): "
                                                     "Assertion `[^\n]*== 0' failed\\.\n")))
        << run.err;
    // The wildcard in the pattern would also accept an assertion containing these words.
    EXPECT_EQ(run.err.find("result"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("caught"), std::string::npos) << run.err;
}

} // namespace
} // namespace Corvane::Test
