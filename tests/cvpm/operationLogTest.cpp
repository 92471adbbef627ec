#include "cvpm/OperationLog.h"

#include "tests/common/testSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
using Corvane::Linux::OperationLog;
using Corvane::Test::ScratchDir;
using Corvane::Test::readFile;

namespace {

const std::string ownershipMessage =
    "Operation log directory must be owned by the invoking user and not writable by others: ";
const std::string lostMessage =
    "Could not retain the complete operation log; inspect installed state before retrying.";

// Stands in for the terminal: std::cerr writes into `terminal` for the test's length.
class OperationLogTest : public testing::Test {
protected:
    void SetUp() override { previous = std::cerr.rdbuf(&terminal); }
    void TearDown() override
    {
        std::cerr.rdbuf(previous);
        std::cerr.clear();
    }

    static size_t entryCount(const fs::path& dir)
    {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }

    ScratchDir scratch{"cvpm-log-test-"};
    std::stringbuf terminal;
    std::streambuf* previous = nullptr;
};

struct DirectoryCase {
    const char* name;
    std::function<void(const fs::path& dir)> prepare;
    bool accepted;
    bool needsRoot = false;
};

void makeDirectory(const fs::path& dir, fs::perms mode)
{
    fs::create_directory(dir);
    fs::permissions(dir, mode);
}

// Named rows print as their names in test listings.
void PrintTo(const DirectoryCase& row, std::ostream* out)
{
    *out << row.name;
}

const DirectoryCase directoryCases[] = {
    {"MissingIsCreated", [](const fs::path&) {}, true},
    {"Existing0700", [](const fs::path& d) { makeDirectory(d, static_cast<fs::perms>(0700)); }, true},
    {"Existing0755", [](const fs::path& d) { makeDirectory(d, static_cast<fs::perms>(0755)); }, true},
    {"Existing0555", [](const fs::path& d) { makeDirectory(d, static_cast<fs::perms>(0555)); }, true, true},
    {"GroupWritable0775", [](const fs::path& d) { makeDirectory(d, static_cast<fs::perms>(0775)); }, false},
    {"OtherWritable0757", [](const fs::path& d) { makeDirectory(d, static_cast<fs::perms>(0757)); }, false},
    {"StickyWorldWritable", [](const fs::path& d) { makeDirectory(d, static_cast<fs::perms>(01777)); }, false},
    {"SymlinkToGoodDirectory",
     [](const fs::path& d) {
         makeDirectory(d.parent_path() / "real", static_cast<fs::perms>(0700));
         fs::create_directory_symlink("real", d);
     },
     false},
    {"RegularFileInPlace", [](const fs::path& d) { Corvane::Test::writeFile(d, "x"); }, false},
    {"OwnedByAnotherUser",
     [](const fs::path& d) {
         makeDirectory(d, static_cast<fs::perms>(0700));
         ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
     },
     false, true},
};

class OperationLogDirectory : public OperationLogTest, public testing::WithParamInterface<DirectoryCase> {};

TEST_P(OperationLogDirectory, IsAcceptedOnlyWhenPrivateToTheUser)
{
    const DirectoryCase& c = GetParam();
    if (c.needsRoot && !Corvane::Test::runningAsRoot()) {
        GTEST_SKIP() << "needs root to set another owner";
    }
    const fs::path dir = scratch / "var" / "db.logs";
    fs::create_directories(dir.parent_path());
    c.prepare(dir);

    if (c.accepted) {
        OperationLog log(dir);
        EXPECT_EQ(log.path().parent_path(), dir);
        EXPECT_TRUE(fs::is_regular_file(log.path()));
        EXPECT_NE(std::cerr.rdbuf(), &terminal) << "the log must hold standard error while it lives";
        return;
    }
    try {
        OperationLog log(dir);
        FAIL() << "the directory was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), ownershipMessage + dir.string());
    }
    EXPECT_EQ(std::cerr.rdbuf(), &terminal) << "standard error must stay untouched";
    if (fs::is_directory(dir)) {
        EXPECT_EQ(entryCount(dir), 0u) << "nothing may be written into a refused directory";
    }
}

INSTANTIATE_TEST_SUITE_P(cvpm, OperationLogDirectory, testing::ValuesIn(directoryCases),
                         [](const testing::TestParamInfo<DirectoryCase>& row) { return row.param.name; });

TEST_F(OperationLogTest, cvpmCopiesEveryByteAndGivesStandardErrorBack)
{
    const mode_t oldMask = ::umask(022);
    fs::path logPath;
    {
        OperationLog log(scratch / "a" / "b" / "db.logs");
        logPath = log.path();
        std::cerr << "Operation log: " << 42 << '\n';
        std::cerr.put('x');
        std::cerr.write("\0yz\n", 4);
        std::cerr << std::flush;
        log.check();
        log.check();
        EXPECT_EQ(readFile(logPath), terminal.str());
    }
    ::umask(oldMask);
    EXPECT_EQ(std::cerr.rdbuf(), &terminal);
    std::cerr << "after the run\n";

    const std::string expected = std::string("Operation log: 42\nx") + std::string("\0yz\n", 4);
    EXPECT_EQ(readFile(logPath), expected);
    EXPECT_EQ(terminal.str(), expected + "after the run\n");
    EXPECT_TRUE(logPath.is_absolute());
    EXPECT_TRUE(std::regex_match(logPath.filename().string(),
                                 std::regex("[0-9]{19,}-" + std::to_string(::getpid()) + "\\.log")))
        << logPath;
    EXPECT_EQ(fs::status(logPath).permissions(), static_cast<fs::perms>(0600));
    EXPECT_EQ(fs::status(logPath.parent_path()).permissions(), static_cast<fs::perms>(0700));
}

TEST_F(OperationLogTest, cvpmRelativeDirectoryIsMadeAbsolute)
{
    const fs::path before = fs::current_path();
    fs::current_path(scratch.path());
    try {
        OperationLog log("rel.logs");
        EXPECT_EQ(log.path().parent_path(), fs::absolute("rel.logs"));
    } catch (...) {
        fs::current_path(before);
        throw;
    }
    fs::current_path(before);
}

// Below an installation root the log directory is made and opened as if the root were
// "/": a link among its parents cannot put the log outside.
TEST_F(OperationLogTest, cvpmDirectoryBelowARootStaysThereWhenAParentIsALink)
{
    const struct {
        const char* name;
        std::string target; // of root/var/lib
        fs::path resolved;  // where that is below the root
        bool targetExists;  // otherwise the log makes it
    } rows[] = {
        {"absolute link", (scratch / "canary").string(), (scratch / "canary").relative_path(), true},
        {"relative link out of the root", "../../canary", "canary", true},
        {"absolute link to nothing inside", (scratch / "canary").string(), (scratch / "canary").relative_path(), false},
        {"relative link to nothing inside", "../../canary", "canary", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path root = scratch / "root";
        fs::remove_all(root);
        fs::remove_all(scratch / "canary");
        fs::create_directories(scratch / "canary");
        fs::create_directories(root / "var");
        fs::create_symlink(row.target, root / "var/lib");
        if (row.targetExists) {
            fs::create_directories(root / row.resolved);
        }

        const fs::path dir = root / "var/lib/cvpm/db.logs";
        {
            OperationLog log(dir, root);
            std::cerr << "logged\n";
            log.check();
            EXPECT_EQ(log.path().parent_path(), dir);
            EXPECT_EQ(readFile(root / row.resolved / "cvpm/db.logs" / log.path().filename()), "logged\n");
        }
        EXPECT_TRUE(fs::is_empty(scratch / "canary"));
        EXPECT_EQ(fs::status(root / row.resolved / "cvpm/db.logs").permissions(), static_cast<fs::perms>(0700));
    }
}

TEST_F(OperationLogTest, cvpmDirectoryThatCannotBeCreatedIsNamed)
{
    // Nothing can be created in /proc, not even by the superuser.
    const fs::path dir = "/proc/cvpm-test.logs";
    try {
        OperationLog log(dir);
        FAIL() << "created " << dir;
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), "Cannot create operation log directory: " + dir.string());
    }
    EXPECT_EQ(std::cerr.rdbuf(), &terminal);
}

TEST_F(OperationLogTest, cvpmLogFileThatCannotBeOpenedLeavesNothingBehind)
{
    const fs::path dir = scratch / "db.logs";
    fs::create_directory(dir);
    // The sanitizer build's type check opens a pipe the first time it meets a class, so
    // it meets this one before the descriptors run out, and the error after they are back.
    { OperationLog earlier(scratch / "earlier.logs"); }
    // Allow exactly one more descriptor: the directory's. The log file then cannot open.
    const int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::string message;
    try {
        OperationLog log(dir);
    } catch (const std::runtime_error& error) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        message = error.what();
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_TRUE(message.starts_with("Cannot open operation log: " + dir.string() + "/")) << message;
    EXPECT_TRUE(message.ends_with(".log: Too many open files")) << message;
    EXPECT_EQ(entryCount(dir), 0u);
    EXPECT_EQ(std::cerr.rdbuf(), &terminal);
    const int next = ::dup(0);
    EXPECT_EQ(next, probe) << "a descriptor was left open";
    ::close(next);
}

TEST_F(OperationLogTest, cvpmLostWriteKeepsTheTerminalAndFailsTheCheck)
{
    OperationLog log(scratch / "db.logs");
    std::cerr << "first line\n";

    // A file size limit makes further writes to the log fail as on a full disk.
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved);
    rlimit savedLimit{};
    ::getrlimit(RLIMIT_FSIZE, &savedLimit);
    rlimit small = savedLimit;
    small.rlim_cur = 11;
    ::setrlimit(RLIMIT_FSIZE, &small);
    std::cerr << "second line\n";
    std::cerr << "third line\n";
    ::setrlimit(RLIMIT_FSIZE, &savedLimit);
    ::sigaction(SIGXFSZ, &saved, nullptr);

    std::cerr << "fourth line\n";
    EXPECT_EQ(terminal.str(), "first line\nsecond line\nthird line\nfourth line\n");
    EXPECT_TRUE(std::cerr.good());
    // The file keeps what fit before the limit; nothing after a lost write.
    EXPECT_EQ(readFile(log.path()), "first line\n");
    try {
        log.check();
        FAIL() << "check passed after a lost write";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), lostMessage);
    }
}

// A terminal that takes at most `room` more bytes; none at all stands for a closed pipe.
class NarrowBuffer : public std::streambuf {
public:
    explicit NarrowBuffer(std::streamsize capacity) : room(capacity) {}
    std::string taken;

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        const std::streamsize n = std::min(count, room);
        taken.append(data, static_cast<size_t>(n));
        room -= n;
        return n;
    }
    int_type overflow(int_type c) override
    {
        if (room == 0) {
            return traits_type::eof();
        }
        taken.push_back(traits_type::to_char_type(c));
        --room;
        return c;
    }

private:
    std::streamsize room;
};

struct TerminalCase {
    const char* name;
    std::streamsize room;
};

void PrintTo(const TerminalCase& row, std::ostream* out)
{
    *out << row.name;
}

class OperationLogTerminal : public OperationLogTest, public testing::WithParamInterface<TerminalCase> {};

// Were the stream to fail with the terminal, every later line of the run would be lost
// from the log while its check still passed.
TEST_P(OperationLogTerminal, ThatFallsShortKeepsTheStreamAndTheLogComplete)
{
    NarrowBuffer narrow(GetParam().room);
    std::cerr.rdbuf(&narrow);
    {
        OperationLog log(scratch / "db.logs");
        std::cerr.write("abcdefgh", 8);
        std::cerr << "second line\n";
        std::cerr.put('!');
        EXPECT_TRUE(std::cerr.good());
        EXPECT_EQ(readFile(log.path()), "abcdefghsecond line\n!");
        log.check();
    }
    EXPECT_EQ(narrow.taken, std::string("abcdefgh").substr(0, static_cast<size_t>(GetParam().room)));
}

INSTANTIATE_TEST_SUITE_P(cvpm, OperationLogTerminal,
                         testing::Values(TerminalCase{"TakesPartOfABlock", 4}, TerminalCase{"Closed", 0}),
                         [](const testing::TestParamInfo<TerminalCase>& row) { return row.param.name; });

TEST_F(OperationLogTest, cvpmOverflowWithEndOfFileWritesNothing)
{
    OperationLog log(scratch / "db.logs");
    EXPECT_EQ(log.overflow(std::char_traits<char>::eof()), 0);
    EXPECT_EQ(log.overflow('q'), 'q');
    EXPECT_EQ(log.sync(), 0);
    EXPECT_EQ(terminal.str(), "q");
    EXPECT_EQ(readFile(log.path()), "q");
}

} // namespace
