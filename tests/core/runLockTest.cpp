/*
 * Checks that one PackageManager at a time can hold the lock on a package database, and what gives
 * that lock up: destroying the holder, killing its process or moving it to another prefix. The
 * managers of a test come from the same fixture and so compete for one lock file beside the
 * database. Usually one takes the lock, a second is shown to fail or succeed, and the first then
 * lets go.
 */
#include "core/PackageManager.h"
#include "core/fileDescriptor.h"
#include "core/systemError.h"

#include "tests/common/process.h"
#include "tests/core/installFixture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>

namespace fs = std::filesystem;
using Corvane::SystemError;
using Corvane::Linux::PackageManager;
using namespace Corvane::Test;

namespace {

class RunLockTest : public InstallTest {
public:
    // The suffix is added to the whole file name, as in packages.db.lock; it does not replace the
    // extension.
    std::string lockMessage() const
    {
        return "Another run holds the package database lock: " + dbFile.string() + ".lock";
    }

    // Passes only for a SystemError with this exact message and EWOULDBLOCK, the code of an
    // attempt that gives up instead of waiting. Any other exception escapes and fails the calling
    // test.
    void expectLocked(const std::function<void()>& operation) const
    {
        try {
            operation();
            ADD_FAILURE() << "ran while another held the lock";
        } catch (const SystemError& error) {
            EXPECT_EQ(error.what(), lockMessage());
            EXPECT_EQ(error.code().value(), EWOULDBLOCK);
        }
    }
};

// Only the install row uses the upgrade archive; the others ignore that argument.
struct ContenderCase {
    std::string name;
    std::function<void(PackageManager& contender, const fs::path& upgrade)> operation;
};

void PrintTo(const ContenderCase& c, std::ostream* out)
{
    *out << c.name;
}

// WithParamInterface adds just the parameter, because RunLockTest already brings in testing::Test
// and TestWithParam would add it a second time.
class RunLockContenderTest : public RunLockTest, public ::testing::WithParamInterface<ContenderCase> {};

TEST_P(RunLockContenderTest, FailsAtOnceAndChangesNothingWhileAnotherManagerHoldsTheLock)
{
    StderrCapture err;
    auto holder = manager();
    // The holder keeps the lock after install returns, until it is destroyed, so no separate
    // lockDatabase call is needed here.
    holder->install(archive("p", "1.0", {{"usr/p", "one"}, {"usr/q", "q"}}).string(), false);
    const fs::path upgrade = archive("p", "2.0", {{"usr/p", "two"}});
    // Taken after the holder's install, so any later difference comes from the contender.
    const auto treeBefore = installedTree();
    const auto rowsBefore = databaseRows(dbFile);
    const std::string errBefore = err.text();

    auto contender = manager();
    // Both managers live in this process, so the lock has to exclude a second holder there too,
    // which record locks owned by a process would not do.
    expectLocked([&] { GetParam().operation(*contender, upgrade); });
    EXPECT_EQ(installedTree(), treeBefore);
    EXPECT_EQ(databaseRows(dbFile), rowsBefore);
    EXPECT_EQ(err.text(), errBefore) << "the losing run fails before its first line";
    EXPECT_EQ(leftoverTempDirectories(), 0);
    // Reading takes no lock.
    EXPECT_EQ(contender->installedPackages(), std::vector<std::string>{"p"});
    EXPECT_EQ(contender->installedVersion("p"), "1.0");

    // The same contender then succeeds, which shows that losing the lock leaves a manager usable.
    holder.reset();
    EXPECT_NO_THROW(GetParam().operation(*contender, upgrade));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunLockContenderTest,
    ::testing::Values(ContenderCase{"install", [](PackageManager& m, const fs::path& a) { m.install(a.string(), false); }},
                      ContenderCase{"uninstall", [](PackageManager& m, const fs::path&) { m.uninstall("p"); }},
                      ContenderCase{"lockDatabase", [](PackageManager& m, const fs::path&) { m.lockDatabase(); }}),
    [](const auto& row) { return row.param.name; });

TEST_F(RunLockTest, HolderKilledWithSigkillDoesNotBlock)
{
    Corvane::Pipe ready = Corvane::Pipe::create();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child takes the lock, says so, and waits to be killed while holding it; it
        // dies with the test program should an assertion end the test first.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // No exception may unwind into the test framework in the child, and _exit ends it without
        // running the fixture's teardown a second time.
        try {
            PackageManager holder(config(), false);
            holder.setInstallPrefix(prefix.string());
            holder.lockDatabase();
            const char byte = 1;
            // Sent only after lockDatabase has returned, so the parent's read proves that the lock
            // is held.
            if (::write(ready.writeEnd.get(), &byte, 1) != 1) {
                ::_exit(1);
            }
            for (;;) {
                ::pause();
            }
        } catch (...) {
            ::_exit(2);
        }
    }
    // Without this the parent would keep the pipe open itself, and a child that died early would
    // cause a wait until the timeout. Now its death ends the pipe, and the read below returns 0
    // instead of 1.
    ready.writeEnd.reset();
    pollfd wait{ready.readEnd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 30000), 1);
    char byte = 0;
    ASSERT_EQ(::read(ready.readEnd.get(), &byte, 1), 1) << "the child could not take the lock";

    auto contender = manager();
    expectLocked([&] { contender->lockDatabase(); });

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Once waitpid returns, the child's descriptors are closed. SIGKILL ran no destructor, so the
    // release is the kernel's doing.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    StderrCapture err;
    EXPECT_NO_THROW(contender->lockDatabase());
    contender->install(archive("p", "1.0", {{"usr/p", "one"}}).string(), false);
    EXPECT_EQ(contender->installedPackages(), std::vector<std::string>{"p"});
}

// A child that outlives the run (a tar, a shell) must not keep the database locked.
TEST_F(RunLockTest, ChildrenStartedWhileHoldingTheLockDoNotKeepIt)
{
    auto holder = manager();
    holder->lockDatabase();
    ProcessOptions options;
    options.argv = {"sleep", "60"};
    Process sleeper(std::move(options));
    // Until its exec the forked child shares every descriptor, close-on-exec or not.
    ASSERT_TRUE(sleeper.waitUntil([&] {
        // The name changes at exec, so reading "sleep" shows that close-on-exec has already taken
        // effect.
        return readFile("/proc/" + std::to_string(sleeper.pid()) + "/comm") == "sleep\n";
    }));
    holder.reset();

    auto contender = manager();
    EXPECT_NO_THROW(contender->lockDatabase());
    // The lock was free while the child was still alive, not because it had ended.
    EXPECT_TRUE(sleeper.running());
}

TEST_F(RunLockTest, ChangingThePrefixGivesTheLockUp)
{
    auto holder = manager();
    holder->lockDatabase();
    // The lock belongs to the database under the prefix, so a manager that moves away must not go
    // on blocking the old one.
    holder->setInstallPrefix((scratch / "other").string());

    auto contender = manager();
    EXPECT_NO_THROW(contender->lockDatabase());
    EXPECT_NO_THROW(holder->lockDatabase()) << "the other database has a lock of its own";
    EXPECT_TRUE(fs::exists(scratch / "other/var/lib/cvpm/packages.db.lock"));
}

} // namespace
