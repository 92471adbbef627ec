/*
 * Installs, upgrades and removals are interrupted by SIGTERM at chosen moments, and the files
 * below the prefix and the database rows are then checked. The signal comes from a SQLite trace
 * callback as a given statement starts, from a thread watching the target directory, or from a
 * raise before the work begins. An InterruptGuard has to be alive at that moment, so that the run
 * ends in Interrupted instead of the process dying. The upgrade and tree tests compare with
 * snapshots taken before the signal is set up.
 */
#include "core/PackageFileTransaction.h"
#include "core/PackageManager.h"
#include "core/fileDescriptor.h"
#include "core/interruption.h"

#include "tests/core/installFixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;
using Corvane::Interrupted;
using Corvane::InterruptGuard;
using Corvane::Linux::PackageFileTransaction;
using namespace Corvane::Test;

namespace {

// Raises SIGTERM in the process while the given statement starts for the n-th time: a
// signal arriving at exactly that moment of a run.
class SignalAtStatement {
public:
    SignalAtStatement(SQLite::Database& database, std::string statementStart, int occurrence)
        : handle(database.getHandle())
        , start(std::move(statementStart))
        , remaining(occurrence)
    {
        // SQLite keeps one trace callback per connection and gets this object's address as its
        // context, so the connection has to outlive the object.
        sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &SignalAtStatement::onStatement, this);
    }
    // A zero mask with a null callback ends tracing; otherwise later statements would call into a
    // destroyed object.
    ~SignalAtStatement() { sqlite3_trace_v2(handle, 0, nullptr, nullptr); }
    SignalAtStatement(const SignalAtStatement&) = delete;
    SignalAtStatement& operator=(const SignalAtStatement&) = delete;

    bool raised() const { return remaining <= 0; }

private:
    static int onStatement(unsigned, void* context, void* statement, void*)
    {
        auto& self = *static_cast<SignalAtStatement*>(context);
        // This text has its placeholders unexpanded, so a start such as "insert into file" matches
        // whatever values are bound. The comparison is case-sensitive.
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        // The decrement stands last so that it counts matching statements alone. With an
        // occurrence of 2 the first match takes remaining from 2 to 1, and the second takes it to
        // 0 and raises.
        if (self.remaining > 0 && sql != nullptr && std::string_view(sql).starts_with(self.start) &&
            --self.remaining == 0) {
            // raise returns after the handler has run in this thread, so the request is already
            // recorded when the statement goes on.
            std::raise(SIGTERM);
        }
        return 0;
    }

    sqlite3* handle;
    std::string start;
    int remaining;
};

struct InstallInterruption {
    std::string name;
    // The statement at whose start the signal arrives; empty: before the install.
    std::string statement;
    // Otherwise the database has committed and the install must finish.
    bool rolledBack;
};

void PrintTo(const InstallInterruption& c, std::ostream* out)
{
    *out << c.name;
}

class InterruptedUpgradeTest : public InstallTest, public ::testing::WithParamInterface<InstallInterruption> {};

TEST_P(InterruptedUpgradeTest, RollsBackUnlessTheDatabaseHasCommitted)
{
    const InstallInterruption& c = GetParam();
    auto m = manager();
    StderrCapture err;
    m->install(archive("p", "1.0", {{"usr/share/p/dropped", "dropped in 2.0"}, {"usr/share/p/changed", "one"}})
                   .string(),
               false);
    const fs::path upgrade = archive("p", "2.0", {{"usr/share/p/changed", "two"}, {"usr/share/p/added", "new"}});
    const auto treeBefore = installedTree();
    const auto rowsBefore = databaseRows(dbFile);

    const InterruptGuard guard;
    std::optional<SignalAtStatement> signal;
    if (c.statement.empty()) {
        std::raise(SIGTERM);
    } else {
        // Tracing starts after the first install, whose own inserts would otherwise use up the
        // single occurrence.
        signal.emplace(m->db(), c.statement, 1);
    }
    std::string failure;
    try {
        m->install(upgrade.string(), false);
    } catch (const Interrupted& error) {
        failure = error.what();
    }
    // Without this check the commit case would also pass when no statement matched, since an
    // undisturbed install ends in the same state.
    ASSERT_TRUE(!signal || signal->raised()) << "the statement never ran";

    if (c.rolledBack) {
        EXPECT_EQ(failure, "Interrupted by SIGTERM");
        EXPECT_EQ(installedTree(), treeBefore);
        EXPECT_EQ(databaseRows(dbFile), rowsBefore);
    } else {
        EXPECT_EQ(failure, "");
        EXPECT_EQ(readFile(prefix / "usr/share/p/changed"), "two");
        EXPECT_FALSE(fs::exists(prefix / "usr/share/p/dropped"));
        // The expected id is 2, so the upgrade writes a new package row instead of changing the
        // one of 1.0.
        EXPECT_EQ(databaseRows(dbFile), (std::vector<std::string>{"package|2|p|2.0|", "file|2|usr/share/p/added",
                                                                  "file|2|usr/share/p/changed"}));
    }
    EXPECT_EQ(recordedButMissing(), std::vector<std::string>{});
    EXPECT_EQ(hiddenSiblings(prefix), std::vector<std::string>{});
    EXPECT_EQ(leftoverTempDirectories(), 0);
}

// A signal at the start of COMMIT does not stop that statement, so this is the case in which the
// new state has to be complete.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedUpgradeTest,
    ::testing::Values(InstallInterruption{"beforeTheInstall", "", true},
                      InstallInterruption{"whileTheOldFilesAreChecked", "SELECT DISTINCT f.name", true},
                      InstallInterruption{"whileTheRowsAreSaved", "insert into file", true},
                      InstallInterruption{"atTheDatabaseCommit", "COMMIT", false}),
    [](const auto& row) { return row.param.name; });

class InterruptedTreeTest : public InstallTest {};

TEST_F(InterruptedTreeTest, StopsBetweenTwoEntriesAndRollsBack)
{
    const fs::path tree = scratch / "tree";
    for (int i = 0; i < 3000; ++i) {
        writeFile(tree / "data" / ("f" + std::to_string(i)), "file " + std::to_string(i));
    }
    // The directory has to exist before it can be watched, and it belongs to the snapshot, so the
    // rollback must leave it in place and empty.
    fs::create_directories(prefix / "data");
    const auto before = snapshotTree(prefix);

    // The first file renamed into place raises the signal; thousands are still to come.
    const Corvane::FileDescriptor watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(::inotify_add_watch(watch.get(), (prefix / "data").c_str(), IN_MOVED_TO), 0);
    const InterruptGuard guard;
    // The asserts come before the thread starts, because leaving the test with an unjoined thread
    // would end the process. If nothing is renamed within 30 seconds no signal is sent, and the
    // test fails instead of hanging.
    std::thread signaller([&watch] {
        pollfd wait{watch.get(), POLLIN, 0};
        if (::poll(&wait, 1, 30000) == 1) {
            ::kill(::getpid(), SIGTERM);
        }
    });

    std::string failure;
    {
        // The block ends the transaction before the trees are compared, since an uncommitted one
        // may undo work as late as in its destructor.
        PackageFileTransaction transaction(prefix.string());
        try {
            transaction.installTree(tree);
            transaction.commit();
        } catch (const Interrupted& error) {
            failure = error.what();
        }
    }
    // The thread uses watch by reference and has to end before the descriptor is closed.
    signaller.join();
    EXPECT_EQ(failure, "Interrupted by SIGTERM");
    EXPECT_EQ(snapshotTree(prefix), before);
}

TEST_F(InterruptedTreeTest, SignalBeforehandInstallsNothing)
{
    writeFile(scratch / "tree/usr/bin/tool", "tool");
    const InterruptGuard guard;
    std::raise(SIGTERM);
    {
        PackageFileTransaction transaction(prefix.string());
        EXPECT_THROW(transaction.installTree(scratch / "tree"), Interrupted);
    }
    // Not even the prefix may appear, so the request has to be noticed before the first directory
    // is made.
    EXPECT_FALSE(fs::exists(prefix));
}

struct UninstallInterruption {
    std::string name;
    std::string statement;
    int occurrence;
    // Otherwise app is removed completely and the stop comes before base.
    bool stopsInsideApp;
};

void PrintTo(const UninstallInterruption& c, std::ostream* out)
{
    *out << c.name;
}

class InterruptedUninstallTest : public InstallTest, public ::testing::WithParamInterface<UninstallInterruption> {};

// The removal of app (which needs base) and then base stops at the next safe point:
// before app's files, or before the next package; whatever stopped keeps its rows, and
// the removal can be run again.
TEST_P(InterruptedUninstallTest, StopsWithTheRowsOfWhatIsNotRemovedYet)
{
    const UninstallInterruption& c = GetParam();
    auto m = manager();
    StderrCapture err;
    m->install(archive("base", "1", {{"usr/lib/base.so", "base"}}).string(), false);
    m->install(archive("app", "1", {{"usr/share/app/a", "a"}, {"usr/share/app/b", "b"}, {"usr/share/app/c", "c"}},
                       {"base"})
                   .string(),
               false);
    {
        // Both objects end with this block: the trace is detached first and the guard then drops
        // the recorded signal, so the second uninstall below runs undisturbed.
        const InterruptGuard guard;
        const SignalAtStatement signal(m->db(), c.statement, c.occurrence);
        EXPECT_THROW(m->uninstall("base"), Interrupted);
    }
    EXPECT_TRUE(fs::exists(prefix / "usr/lib/base.so"));
    EXPECT_EQ(m->installedVersion("base"), "1");
    ASSERT_EQ(m->isInstall("app"), c.stopsInsideApp);
    if (c.stopsInsideApp) {
        for (const char* file : {"a", "b", "c"}) {
            EXPECT_TRUE(fs::exists(prefix / "usr/share/app" / file)) << file;
        }
    } else {
        EXPECT_FALSE(fs::exists(prefix / "usr/share/app"));
        EXPECT_EQ(recordedButMissing(), std::vector<std::string>{});
    }

    m->uninstall("base");
    EXPECT_TRUE(m->installedPackages().empty());
    EXPECT_FALSE(fs::exists(prefix / "usr"));
}

// In the second row the signal arrives while app's package row is being deleted. That removal is
// still completed, and base is the package that stays.
INSTANTIATE_TEST_SUITE_P(Cases, InterruptedUninstallTest,
                         ::testing::Values(UninstallInterruption{"beforeTheFilePass", "SELECT DISTINCT f.name", 1,
                                                                 true},
                                           UninstallInterruption{"betweenTwoPackages", "DELETE FROM package", 1,
                                                                 false}),
                         [](const auto& row) { return row.param.name; });

} // namespace
