#include "cvpm/OperationLog.h"

#include "core/fileDescriptor.h"

#include "tests/common/testSupport.h"
#include "tests/cvpm/cvpmTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
    bool isLink = false; // the refusal says so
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
     false, false, true},
    {"SymlinkToNothing", [](const fs::path& d) { fs::create_directory_symlink("absent", d); }, false, false, true},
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
        EXPECT_EQ(error.what(), ownershipMessage + dir.string() + (c.isLink ? " is a symbolic link" : ""));
    }
    EXPECT_EQ(std::cerr.rdbuf(), &terminal) << "standard error must stay untouched";
    if (fs::is_directory(dir)) {
        EXPECT_EQ(entryCount(dir), 0u) << "nothing may be written into a refused directory";
    }
    EXPECT_FALSE(fs::exists(dir.parent_path() / "absent")) << "a link's target is never made";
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
        EXPECT_EQ(error.what(), lostMessage + " " + log.path().string() + ": File too large");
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

// The operation log of real cvpm runs: one package installed from a local archive below
// a prefix (or straight into a directory of the test's, for a database without one).
class OperationLogRun : public testing::Test {
protected:
    void SetUp() override
    {
        Corvane::Test::Cvpm::packArchive({"solo", "1.0", {}, {{"usr/share/solo/readme", "solo"}}}, archive);
    }

    // The log directory of a run with or without the prefix.
    fs::path logDir(bool withPrefix) const
    {
        return withPrefix ? root.string() + prefixedDatabase + ".logs" : database().string() + ".logs";
    }

    fs::path database() const { return scratch / "db" / "packages.db"; }

    Corvane::Test::Cvpm::CvpmRun install(bool withPrefix, const Corvane::Test::Cvpm::CvpmOptions& options = {}) const
    {
        // Nothing is downloaded: the archive has no dependency.
        Corvane::Test::Cvpm::writePkgYml(configDir, withPrefix ? prefixedDatabase : database().string(),
                                         "http://127.0.0.1:9/", (scratch / "cache").string());
        std::vector<std::string> args{"--config", configDir.string()};
        if (withPrefix) {
            args.insert(args.end(), {"--prefix", root.string()});
        }
        args.insert(args.end(), {"install", "--file", archive.string()});
        return Corvane::Test::Cvpm::runCvpm(args, options);
    }

    static inline const std::string prefixedDatabase = "/var/lib/cvpm/packages.db";
    ScratchDir scratch{"cvpm-log-run-"};
    fs::path configDir = scratch / "config";
    fs::path root = scratch / "root";
    fs::path archive = scratch / "solo.tar.bz2";
};

// A run whose fsync calls are recorded into `record` (see fsyncRecorder.cpp).
Corvane::Test::Cvpm::CvpmOptions recordingFsync(const fs::path& record)
{
    // The loader splits LD_PRELOAD at blanks and colons, with no way to quote them: a
    // build directory whose path holds one is reached through a link beside the record.
    const fs::path recorder = record.parent_path() / "fsync-recorder.so";
    if (!fs::exists(fs::symlink_status(recorder))) {
        fs::create_symlink(FSYNC_RECORDER, recorder);
    }
    if (recorder.string().find_first_of(" \t\n:") != std::string::npos) {
        ADD_FAILURE() << "no path to preload the recorder by: " << recorder;
    }
    Corvane::Test::Cvpm::CvpmOptions options;
    options.environment["LD_PRELOAD"] = recorder.string();
    options.environment["FSYNC_RECORD"] = record.string();
    // A sanitizer runtime would otherwise refuse to come second after the recorder.
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    options.environment["ASAN_OPTIONS"] =
        (asanOptions != nullptr && asanOptions[0] != '\0' ? std::string(asanOptions) + ":" : std::string()) +
        "verify_asan_link_order=0";
    return options;
}

// A tmpfs of `options` over `at`, in a mount namespace of the test thread's own that
// the programs it starts share: nobody else sees it, and it goes with the object (or
// with the test program, should that end first).
class TmpfsMount {
public:
    TmpfsMount(const fs::path& at, const std::string& options)
        : point(at)
    {
        mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted) {
            error = std::strerror(errno);
        }
    }
    ~TmpfsMount()
    {
        if (mounted) {
            ::umount2(point.c_str(), MNT_DETACH);
        }
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted = false;
    std::string error;

private:
    fs::path point;
};

// Fills the file system of `dir` up to its last byte.
void fillUp(const fs::path& dir)
{
    const Corvane::FileDescriptor filler(::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler.valid()) << std::strerror(errno);
    const std::string block(4096, 'f');
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
}

TEST_F(OperationLogRun, FullDiskNamesTheLogAndTheReason)
{
    if (!Corvane::Test::runningAsRoot()) {
        GTEST_SKIP() << "needs root to mount a small file system";
    }
    fs::create_directories(logDir(true));
    const TmpfsMount small(logDir(true), "size=64k,mode=0700");
    ASSERT_TRUE(small.mounted) << small.error;
    fillUp(logDir(true));

    const Corvane::Test::Cvpm::CvpmRun run = install(true);
    const fs::path log = Corvane::Test::Cvpm::operationLogPath(run.err);
    ASSERT_FALSE(log.empty()) << run.err;
    EXPECT_EQ(log.parent_path(), logDir(true));
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const std::string reported = lostMessage + " " + log.string() + ": No space left on device\n";
    EXPECT_TRUE(Corvane::Test::contains(run.err, "\nFAILED: " + reported)) << run.err;
    EXPECT_TRUE(run.err.ends_with("Error: " + reported + Corvane::Test::Cvpm::helpLine)) << run.err;
    // The terminal has had every line; the log file, nothing that did not fit.
    EXPECT_TRUE(Corvane::Test::contains(run.err, "\n[1/1] Installing solo 1.0\n")) << run.err;
    EXPECT_EQ(fs::file_size(log), 0u);
}

struct LinkCase {
    const char* name;
    bool withPrefix;
};

void PrintTo(const LinkCase& row, std::ostream* out)
{
    *out << row.name;
}

class OperationLogLink : public OperationLogRun, public testing::WithParamInterface<LinkCase> {};

// A link in the place of the log directory is refused whatever it points to; the
// message says that it is a link, since the directory it names is the user's own.
TEST_P(OperationLogLink, InPlaceOfTheDirectoryIsRefusedAsALink)
{
    const fs::path dir = logDir(GetParam().withPrefix);
    const fs::path target = scratch / "private";
    makeDirectory(target, static_cast<fs::perms>(0700));
    fs::create_directories(dir.parent_path());
    fs::create_directory_symlink(target, dir);

    const Corvane::Test::Cvpm::CvpmRun run = install(GetParam().withPrefix);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Error: " + ownershipMessage + dir.string() + " is a symbolic link\n" +
                           Corvane::Test::Cvpm::helpLine);
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_FALSE(fs::exists(root / "usr"));
}

INSTANTIATE_TEST_SUITE_P(cvpm, OperationLogLink,
                         testing::Values(LinkCase{"BelowAPrefix", true}, LinkCase{"WithoutAPrefix", false}),
                         [](const testing::TestParamInfo<LinkCase>& row) { return row.param.name; });

struct FlushCase {
    const char* name;
    bool withPrefix;
    bool directoryExists;
};

void PrintTo(const FlushCase& row, std::ostream* out)
{
    *out << row.name;
}

class OperationLogFlush : public OperationLogRun, public testing::WithParamInterface<FlushCase> {};

// The log file's data is synced by the check at the end of the run; its name in the
// directory, and the name of a directory the run made for it, must be on disk from the
// start, or a power cut after a successful run can leave no log at all.
TEST_P(OperationLogFlush, DirectoryIsSyncedOnceWhenTheLogIsCreated)
{
    const FlushCase& c = GetParam();
    const fs::path dir = logDir(c.withPrefix);
    if (c.directoryExists) {
        fs::create_directories(dir);
        fs::permissions(dir, static_cast<fs::perms>(0700));
    }
    const fs::path record = scratch / "fsync-record";
    const Corvane::Test::Cvpm::CvpmRun run = install(c.withPrefix, recordingFsync(record));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const fs::path log = Corvane::Test::Cvpm::operationLogPath(run.err);
    ASSERT_FALSE(log.empty()) << run.err;

    std::vector<std::string> lines;
    std::istringstream in(fs::exists(record) ? readFile(record) : std::string());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    const auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    const std::string directoryLine = "directory " + fs::canonical(dir).string();
    const std::string parentLine = "directory " + fs::canonical(dir.parent_path()).string();
    const std::string fileLine = "file " + fs::canonical(log).string();
    EXPECT_EQ(count(directoryLine), 1) << readFile(record);
    EXPECT_EQ(count(parentLine), c.directoryExists ? 0 : 1) << readFile(record);
    const auto position = [&](const std::string& line) {
        return std::distance(lines.begin(), std::find(lines.begin(), lines.end(), line));
    };
    EXPECT_LT(position(fileLine), std::ssize(lines)) << "the check syncs the log file";
    EXPECT_LT(position(directoryLine), position(fileLine)) << "the directory is synced when the log is created";
}

INSTANTIATE_TEST_SUITE_P(cvpm, OperationLogFlush,
                         testing::Values(FlushCase{"NewDirectoryBelowAPrefix", true, false},
                                         FlushCase{"ExistingDirectoryBelowAPrefix", true, true},
                                         FlushCase{"NewDirectoryWithoutAPrefix", false, false},
                                         FlushCase{"ExistingDirectoryWithoutAPrefix", false, true}),
                         [](const testing::TestParamInfo<FlushCase>& row) { return row.param.name; });

// A log whose directory cannot be synced might not survive a power cut: the run stops
// before it touches anything, and leaves no log behind.
TEST_F(OperationLogRun, DirectoryThatCannotBeSyncedStopsTheRun)
{
    Corvane::Test::Cvpm::CvpmOptions options = recordingFsync(scratch / "fsync-record");
    options.environment["FSYNC_FAIL_DIRECTORIES"] = "1";
    const Corvane::Test::Cvpm::CvpmRun run = install(true, options);
    EXPECT_EQ(run.exitCode, 1);
    const std::string start = "Error: Cannot open operation log: " + logDir(true).string() + "/";
    const std::string end = ".log: Input/output error\n" + Corvane::Test::Cvpm::helpLine;
    EXPECT_TRUE(run.err.starts_with(start) && run.err.ends_with(end)) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << "one error line, then the help line";
    EXPECT_TRUE(fs::is_empty(logDir(true)));
    EXPECT_FALSE(fs::exists(root / "usr"));
}

} // namespace
