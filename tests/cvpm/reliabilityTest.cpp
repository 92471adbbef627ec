// cvpm beyond one clean run: runs interrupted by signals at every stage, two runs at
// once on one database, links that lead out of the installation root, and a standard
// error that went away. Real cvpm processes, real signals, real files, as root.
#include "core/fileDescriptor.h"
#include "core/installRoot.h"
#include "tests/common/httpServer.h"
#include "tests/common/process.h"
#include "tests/common/testSupport.h"
#include "tests/common/installedState.h"
#include "tests/cvpm/cvpmTestSupport.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Corvane::Test::EntryState;
using Corvane::Test::HttpServer;
using Corvane::Test::Process;
using Corvane::Test::ProcessOptions;
using Corvane::Test::ScratchDir;
using Corvane::Test::contains;
using Corvane::Test::TreeSnapshot;
using Corvane::Test::hiddenSiblings;
using Corvane::Test::readFile;
using Corvane::Test::snapshotTree;
using Corvane::Test::writeFile;
using namespace Corvane::Test::Cvpm;

namespace {

const std::string database = "/var/lib/cvpm/packages.db";

const std::string lockText = "holds the package database lock";

std::string signalName(int number)
{
    switch (number) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal " + std::to_string(number);
    }
}

// ---------------------------------------------------------------------------------
// Package trees with owners and modes, packed as the builder packs them.

void addDirectory(TreeSnapshot& tree, const std::string& path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0)
{
    tree[path] = EntryState{'d', uid, gid, mode, ""};
}

// Adds the entry and, as plain root-owned 0755 directories, its parents not added yet.
void addEntry(TreeSnapshot& tree, const std::string& path, EntryState entry)
{
    for (fs::path parent = fs::path(path).parent_path(); !parent.empty(); parent = parent.parent_path()) {
        tree.try_emplace(parent.string(), EntryState{'d', 0, 0, 0755, ""});
    }
    tree[path] = std::move(entry);
}

void addFile(TreeSnapshot& tree, const std::string& path, std::string content, mode_t mode = 0644, uid_t uid = 0,
             gid_t gid = 0)
{
    addEntry(tree, path, EntryState{'f', uid, gid, mode, std::move(content)});
}

void addLink(TreeSnapshot& tree, const std::string& path, std::string target)
{
    addEntry(tree, path, EntryState{'l', 0, 0, 0, std::move(target)});
}

TreeSnapshot merged(TreeSnapshot a, const TreeSnapshot& b)
{
    a.insert(b.begin(), b.end());
    return a;
}

// Writes the tree below `dir` with its owners and modes.
void materialize(const TreeSnapshot& tree, const fs::path& dir)
{
    for (const auto& [path, entry] : tree) {
        const fs::path at = dir / path;
        if (entry.type == 'd') {
            fs::create_directories(at);
        } else if (entry.type == 'f') {
            writeFile(at, entry.content, 0600);
        } else {
            fs::create_directories(at.parent_path());
            fs::create_symlink(entry.content, at);
        }
    }
    // Owners before modes (chown clears set-user-ID), contents before their directories.
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
        const fs::path at = dir / it->first;
        if (::lchown(at.c_str(), it->second.uid, it->second.gid) != 0 ||
            (it->second.type != 'l' && ::chmod(at.c_str(), it->second.mode) != 0)) {
            throw std::system_error(errno, std::generic_category(), "owner or mode of " + at.string());
        }
    }
}

// The package database's rows as text: "package <name> <version>", "file <package>
// <name>", "dependency <package> <name>", and a line for each row that belongs to no
// package.
using Rows = std::set<std::string>;

struct PackedPackage {
    std::string name;
    std::string version;
    std::vector<std::string> depends;
    TreeSnapshot files;
    fs::path archive;

    Rows rows() const
    {
        Rows rows{"package " + name + " " + version};
        for (const auto& [path, entry] : files) {
            if (entry.type != 'd') {
                rows.insert("file " + name + " " + path);
            }
        }
        for (const auto& dependency : depends) {
            rows.insert("dependency " + name + " " + dependency);
        }
        return rows;
    }
};

Rows operator+(Rows a, const Rows& b)
{
    a.insert(b.begin(), b.end());
    return a;
}

PackedPackage pack(const fs::path& dir, std::string name, std::string version, TreeSnapshot files,
                   std::vector<std::string> depends = {})
{
    PackedPackage package{std::move(name), std::move(version), std::move(depends), std::move(files), {}};
    package.archive = dir / (package.name + "-" + package.version + (package.depends.empty() ? "" : "-deps") +
                             ".cvpm.tar.bz2");
    ScratchDir staging("cvpm-rel-pack-");
    writeFile(staging / "package.yml", Corvane::Test::packageYaml(package.name, package.version, package.depends,
                                                                  "linux"));
    fs::create_directories(staging / "files");
    materialize(package.files, staging / "files");
    Corvane::Test::packDirectory(staging.path(), package.archive);
    return package;
}

// Archives, and the repository, shared by the tests of this program; each is made the
// first time a test needs it.
const fs::path& archiveDir()
{
    static const ScratchDir dir("cvpm-rel-archives-");
    return dir.path();
}

const HttpServer& repository()
{
    static const ScratchDir root("cvpm-rel-repo-");
    static const HttpServer server = [] {
        publish(root.path(), {"helper", "1.0", {}, {{"usr/share/helper/readme", "helper"}}});
        publish(root.path(), {"front", "1.0", {"helper"}, {{"usr/share/front/readme", "front"}}});
        return HttpServer(HttpServer::Kind::Python, root.path());
    }();
    return server;
}

const PackedPackage& seedPackage()
{
    static const PackedPackage seed = [] {
        TreeSnapshot files;
        addFile(files, "etc/seed.conf", "seed\n", 0600);
        return pack(archiveDir(), "seed", "1.0", files);
    }();
    return seed;
}

const PackedPackage& soloPackage()
{
    static const PackedPackage solo = [] {
        TreeSnapshot files;
        addFile(files, "usr/share/solo/readme", "solo\n");
        return pack(archiveDir(), "solo", "1.0", files);
    }();
    return solo;
}

// A package of a few thousand files in two versions: 2.0 changes the contents, owners
// and modes of some files, keeps some, drops some (its directory stays), adds a
// directory, gives its own directory another owner and mode (world-writable), turns a
// set-user-ID program into a plain one and moves a link to a new library. The large
// blob keeps tar busy for a while.
constexpr int bigFiles = 2000;

std::string pseudoRandomBytes(std::size_t size)
{
    std::mt19937 generator(20240601);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

TreeSnapshot bigTree(int major)
{
    TreeSnapshot tree;
    addDirectory(tree, "usr");
    addDirectory(tree, "usr/bin");
    addDirectory(tree, "usr/lib");
    addDirectory(tree, "usr/share");
    if (major == 1) {
        addDirectory(tree, "usr/share/big", 0750, 1234, 2345);
    } else {
        addDirectory(tree, "usr/share/big", 01777, 4321, 4321);
    }
    addFile(tree, "usr/share/big/blob", pseudoRandomBytes(1 << 20));
    char name[64];
    for (int i = 0; i < bigFiles; ++i) {
        std::snprintf(name, sizeof name, "usr/share/big/f%04d", i);
        const bool special = i % 7 == 0;
        if (major == 1 || (i >= bigFiles / 2 && i < bigFiles * 3 / 4)) {
            addFile(tree, name, "big 1.0 file " + std::to_string(i) + "\n", special ? 0600 : 0644, special ? 1234 : 0,
                    special ? 2345 : 0);
        } else if (i < bigFiles / 2) {
            const bool changed = i % 5 == 0;
            addFile(tree, name, "big 2.0 file " + std::to_string(i) + "\n", changed ? 0640 : 0644,
                    changed ? 2345 : 0, changed ? 1234 : 0);
        }
    }
    if (major == 1) {
        addFile(tree, "usr/bin/big-tool", "#!/bin/sh\necho big 1.0\n", 04755);
        addFile(tree, "usr/lib/libbig.so.1", "libbig 1\n");
        addLink(tree, "usr/lib/libbig.so", "libbig.so.1");
    } else {
        addDirectory(tree, "usr/share/big/extra", 0700, 1234, 2345);
        for (int i = 0; i < 100; ++i) {
            std::snprintf(name, sizeof name, "usr/share/big/extra/e%03d", i);
            addFile(tree, name, "extra " + std::to_string(i) + "\n");
        }
        addFile(tree, "usr/bin/big-tool", "#!/bin/sh\necho big 2.0\n", 0755);
        addFile(tree, "usr/lib/libbig.so.2", "libbig 2\n");
        addLink(tree, "usr/lib/libbig.so", "libbig.so.2");
    }
    return tree;
}

// Version 1.0 or 2.0, packed when first asked for. Needing "helper" from the repository
// makes the confirmation prompt appear.
const PackedPackage& bigPackage(int major, bool needsHelper = false)
{
    static std::map<std::pair<int, bool>, PackedPackage> packed;
    const auto key = std::make_pair(major, needsHelper);
    if (!packed.contains(key)) {
        packed.emplace(key, pack(archiveDir(), "big", std::to_string(major) + ".0", bigTree(major),
                                 needsHelper ? std::vector<std::string>{"helper"} : std::vector<std::string>{}));
    }
    return packed.at(key);
}

// Two packages that share some files (with the same contents) and own others.
struct OverlappingPackages {
    PackedPackage left, right;
};

const OverlappingPackages& overlappingPackages()
{
    static const OverlappingPackages packages = [] {
        TreeSnapshot shared;
        char name[64];
        for (int i = 0; i < 300; ++i) {
            std::snprintf(name, sizeof name, "usr/share/common/c%04d", i);
            addFile(shared, name, "common " + std::to_string(i) + "\n");
        }
        TreeSnapshot left = shared;
        TreeSnapshot right = shared;
        for (int i = 0; i < 1000; ++i) {
            std::snprintf(name, sizeof name, "usr/share/left/l%04d", i);
            addFile(left, name, "left " + std::to_string(i) + "\n");
            std::snprintf(name, sizeof name, "usr/share/right/r%04d", i);
            addFile(right, name, "right " + std::to_string(i) + "\n");
        }
        return OverlappingPackages{pack(archiveDir(), "left", "1.0", left), pack(archiveDir(), "right", "1.0", right)};
    }();
    return packages;
}

// A package whose 2.0 drops a whole directory of 1.0.
struct GuestPackage {
    PackedPackage v1, v2;
};

const GuestPackage& guestPackage()
{
    static const GuestPackage guest = [] {
        TreeSnapshot one;
        addFile(one, "usr/bin/guest", "guest 1\n", 0755);
        addFile(one, "usr/share/guest/a.txt", "guest a\n");
        addFile(one, "usr/share/guest/old.txt", "guest old\n");
        addFile(one, "usr/share/guest/sub/b.txt", "guest b\n");
        TreeSnapshot two;
        addFile(two, "usr/bin/guest", "guest 2\n", 0755);
        return GuestPackage{pack(archiveDir(), "guest", "1.0", one), pack(archiveDir(), "guest", "2.0", two)};
    }();
    return guest;
}

// ---------------------------------------------------------------------------------
// What a prefix and a run leave behind.

// Where `relative` lands when `root` is taken as "/": absolute links and ".." stay
// inside it. The last element is not followed; empty when its parent does not exist.
fs::path resolvedInRoot(const fs::path& root, const fs::path& relative)
{
    Corvane::Linux::InstallRoot installRoot(root.string());
    if (!installRoot.open(false)) {
        return {};
    }
    const Corvane::FileDescriptor dir = installRoot.openBelow(relative.parent_path(), O_PATH | O_DIRECTORY);
    if (!dir) {
        return {};
    }
    return fs::read_symlink("/proc/self/fd/" + std::to_string(dir.get())) / relative.filename();
}

// The rows, read through a connection of the test's own. A journal that a killed run
// left is rolled back by it, as the next run would.
Rows rowsOf(const fs::path& databaseFile)
{
    Rows rows;
    if (databaseFile.empty() || !fs::exists(databaseFile)) {
        return rows;
    }
    try {
        SQLite::Database db(databaseFile.string(), SQLite::OPEN_READWRITE);
        const struct {
            const char* kind;
            const char* sql;
        } queries[] = {
            {"package ", "SELECT name, version FROM package"},
            {"file ", "SELECT p.name, f.name FROM file f JOIN package p ON p.id = f.package_id"},
            {"dependency ", "SELECT p.name, d.dependency_name FROM dependency d JOIN package p ON p.id = d.package_id"},
            {"row of no package: file ", "SELECT package_id, name FROM file WHERE package_id NOT IN (SELECT id FROM package)"},
            {"row of no package: dependency ",
             "SELECT package_id, dependency_name FROM dependency WHERE package_id NOT IN (SELECT id FROM package)"},
        };
        for (const auto& query : queries) {
            SQLite::Statement statement(db, query.sql);
            while (statement.executeStep()) {
                rows.insert(query.kind + statement.getColumn(0).getString() + " " + statement.getColumn(1).getString());
            }
        }
    } catch (const std::exception& error) {
        ADD_FAILURE() << "cannot read " << databaseFile << ": " << error.what();
        rows.insert(std::string("unreadable: ") + error.what());
    }
    return rows;
}

// Each of the difference functions below describes what differs, at most a few lines;
// empty when nothing does.
testing::AssertionResult nothingDiffers(const std::string& difference)
{
    if (difference.empty()) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "\n" << difference;
}

// Rows that one side has and the other lacks.
std::string rowsDifference(const Rows& expected, const Rows& actual)
{
    std::ostringstream text;
    int shown = 0;
    for (const auto& row : expected) {
        if (!actual.contains(row) && shown++ < 8) {
            text << "  missing row: " << row << "\n";
        }
    }
    for (const auto& row : actual) {
        if (!expected.contains(row) && shown++ < 16) {
            text << "  unexpected row: " << row << "\n";
        }
    }
    return text.str();
}

std::string treeDifference(const TreeSnapshot& expected, const TreeSnapshot& actual)
{
    std::ostringstream text;
    int shown = 0;
    for (const auto& [path, entry] : expected) {
        const auto found = actual.find(path);
        if (found == actual.end()) {
            if (shown++ < 8) {
                text << "  missing: " << path << "\n";
            }
        } else if (!(found->second == entry) && shown++ < 8) {
            const auto brief = [](EntryState e) {
                e.content = e.content.size() > 40 ? e.content.substr(0, 40) + "..." : e.content;
                return e;
            };
            text << "  differs: " << path << ": expected " << brief(entry) << ", found " << brief(found->second)
                 << "\n";
        }
    }
    for (const auto& [path, entry] : actual) {
        if (!expected.contains(path) && shown++ < 16) {
            text << "  unexpected: " << path << "\n";
        }
    }
    return text.str();
}

// Files and links on disk without a row, and rows without a file or link.
std::string disagreements(const TreeSnapshot& tree, const Rows& rows)
{
    std::set<std::string> recorded;
    for (const auto& row : rows) {
        if (row.starts_with("file ")) {
            recorded.insert(row.substr(row.find(' ', 5) + 1));
        }
    }
    std::ostringstream text;
    int shown = 0;
    for (const auto& [path, entry] : tree) {
        if (entry.type != 'd' && !recorded.contains(path) && shown++ < 8) {
            text << "  on disk without a row: " << path << "\n";
        }
    }
    for (const auto& path : recorded) {
        const auto found = tree.find(path);
        if ((found == tree.end() || found->second.type == 'd') && shown++ < 16) {
            text << "  recorded but not on disk: " << path << "\n";
        }
    }
    return text.str();
}

// One cvpm run with a temporary directory of its own (its TMPDIR), so that the trees it
// leaves there and the processes it started can be told from everything else.
class CvpmProcess {
public:
    explicit CvpmProcess(ProcessOptions options)
        : process(withTemporaryDirectory(std::move(options), tmp.path()))
    {
    }

    Process* operator->() { return &process; }
    Process& get() { return process; }
    CvpmRun wait(std::chrono::milliseconds timeout = 2min) { return cvpmRunOf(process.wait(timeout)); }
    std::string environmentEntry() const { return "TMPDIR=" + tmp.path().string(); }

    // Once it ended: its temporary trees and the processes it started are gone.
    void expectNothingLeft() const
    {
        std::vector<std::string> trees;
        for (const auto& entry : fs::directory_iterator(tmp.path())) {
            if (entry.path().filename().string().starts_with("cvpm-")) {
                trees.push_back(entry.path().filename().string());
            }
        }
        EXPECT_TRUE(trees.empty()) << "temporary trees left in the run's TMPDIR: " << testing::PrintToString(trees);
        // They run in sessions of their own; a process killed a moment ago may take the
        // kernel a moment more to finish.
        std::vector<Corvane::Test::ProcessEntry> left;
        for (int attempt = 0; attempt < 10; ++attempt) {
            left = Corvane::Test::processesWithEnvironment(environmentEntry());
            if (left.empty()) {
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        std::string names;
        for (const auto& entry : left) {
            names += " " + entry.name + "(" + std::to_string(entry.pid) + ")";
        }
        EXPECT_TRUE(left.empty()) << "processes the run started are still there:" << names;
    }

private:
    static ProcessOptions withTemporaryDirectory(ProcessOptions options, const fs::path& dir)
    {
        options.environment["TMPDIR"] = dir.string();
        return options;
    }

    ScratchDir tmp{"cvpm-rel-tmp-"};
    Process process;
};

// An inotify instance watching one directory for entries created, moved in and deleted.
struct WatchEvent {
    std::uint32_t mask = 0;
    std::string name;
};

class DirectoryWatch {
public:
    explicit DirectoryWatch(const fs::path& dir)
        : fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        if (!fd || ::inotify_add_watch(fd.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE) < 0) {
            throw std::system_error(errno, std::generic_category(), "inotify on " + dir.string());
        }
    }

    // Follows the directory while the run lasts, until `found` holds for an event.
    bool until(Process& run, const std::function<bool(const WatchEvent&)>& found, std::chrono::seconds timeout = 60s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const bool ended = !run.running();
            for (const auto& event : next()) {
                if (found(event)) {
                    return true;
                }
            }
            if (ended) {
                return false;
            }
        }
        return false;
    }

private:
    std::vector<WatchEvent> next()
    {
        std::vector<WatchEvent> events;
        pollfd ready{fd.get(), POLLIN, 0};
        if (::poll(&ready, 1, 1) <= 0) {
            return events;
        }
        alignas(inotify_event) char buffer[64 * 1024];
        const ssize_t length = ::read(fd.get(), buffer, sizeof buffer);
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            events.push_back({event->mask, event->len != 0 ? std::string(event->name) : std::string()});
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        return events;
    }

    Corvane::FileDescriptor fd;
};

// Standard error becomes the write end of a pipe whose read end is closed already.
// Runs in the child between fork and exec, so only plain system calls.
bool standardErrorToAClosedPipe()
{
    int ends[2];
    if (::pipe(ends) != 0) {
        return false;
    }
    ::close(ends[0]);
    const bool moved = ::dup2(ends[1], 2) == 2;
    ::close(ends[1]);
    return moved;
}

// A configuration and an installation root of each test's own.
class cvpmReliability : public testing::Test {
protected:
    void SetUp() override { writePkgYml(configDir, database, repository().url(), (work / "cache").string()); }

    ProcessOptions cvpm(std::vector<std::string> args, CvpmOptions options = {}) const
    {
        args.insert(args.begin(), {"--config", configDir.string(), "--prefix", root.string()});
        return cvpmProcessOptions(args, options);
    }

    // A run that the test only waits for.
    CvpmRun cvpmNow(std::vector<std::string> args, const std::string& input = "") const
    {
        CvpmOptions options;
        options.input = input;
        CvpmProcess run(cvpm(std::move(args), options));
        return run.wait();
    }

    fs::path databaseFile() const { return resolvedInRoot(root, fs::path(database).relative_path()); }
    fs::path lockFile() const { return root.string() + database + ".lock"; }
    fs::path logDir() const { return root.string() + database + ".logs"; }
    Rows rows() const { return rowsOf(databaseFile()); }

    // The tree below the prefix without the database and its logs.
    TreeSnapshot prefixTree(const std::vector<std::string>& alsoIgnored = {}) const
    {
        std::vector<std::string> ignored{"var"};
        ignored.insert(ignored.end(), alsoIgnored.begin(), alsoIgnored.end());
        return snapshotTree(root, ignored);
    }

    std::set<std::string> logFiles() const
    {
        std::set<std::string> files;
        std::error_code ec;
        for (fs::directory_iterator it(logDir(), ec), end; !ec && it != end; it.increment(ec)) {
            files.insert(it->path().filename().string());
        }
        return files;
    }

    // The operation log that the run names on its first line, read inside the root.
    std::string logOf(const CvpmRun& run) const
    {
        const fs::path log = operationLogPath(run.err);
        const std::string relative = log.lexically_relative(root).string();
        const fs::path onDisk =
            !relative.empty() && !relative.starts_with("..") ? resolvedInRoot(root, relative) : log;
        if (onDisk.empty() || !fs::is_regular_file(onDisk)) {
            ADD_FAILURE() << "no operation log at " << log << " named by:\n" << run.err;
            return {};
        }
        return readFile(onDisk);
    }

    enum class Ending { Completed, Cancelled, Failed, Interrupted };

    // The exit status and the last lines of the log and of standard error.
    void expectEnded(const CvpmRun& run, Ending ending, int signal = 0) const
    {
        const std::string logged = logOf(run);
        switch (ending) {
        case Ending::Completed:
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_TRUE(logged.ends_with(successLine)) << logged;
            EXPECT_TRUE(run.err.ends_with(successLine)) << run.err;
            break;
        case Ending::Cancelled:
            EXPECT_EQ(run.exitCode, 2) << run.err;
            EXPECT_TRUE(logged.ends_with(cancelledLine)) << logged;
            EXPECT_TRUE(run.err.ends_with(cancelledLine)) << run.err;
            break;
        case Ending::Failed:
            EXPECT_EQ(run.exitCode, 1) << run.err;
            EXPECT_TRUE(contains(logged, "\nFAILED: ") && logged.ends_with(laterLine)) << logged;
            EXPECT_TRUE(run.err.ends_with(helpLine)) << run.err;
            break;
        case Ending::Interrupted: {
            const std::string message = "Interrupted by " + signalName(signal);
            const std::string failed = "FAILED: " + message + "\n" + laterLine;
            EXPECT_EQ(run.exitCode, 1) << run.err;
            EXPECT_TRUE(logged.ends_with(failed)) << logged;
            EXPECT_TRUE(run.err.ends_with(failed + "Error: " + message + "\n" + helpLine)) << run.err;
            break;
        }
        }
    }

    void expectNoHiddenSiblings(const fs::path& dir) const
    {
        const auto found = hiddenSiblings(dir);
        EXPECT_TRUE(found.empty()) << found.size() << " hidden staged or backup files below " << dir << ", e.g. "
                                   << found.front();
    }

    ScratchDir work{"cvpm-rel-"};
    fs::path configDir = work / "config";
    fs::path root = work / "root";
};

// ---------------------------------------------------------------------------------
// Kill points: a run interrupted at any stage leaves exactly the state before it, or,
// once its database commit happened, exactly the state after it; never a mixture, never
// a staged copy, a backup, a temporary tree or a tar still running.

enum class Moment {
    Prompt,       // waiting for the answer to the confirmation
    Tar,          // while tar unpacks the archive for installing
    Staged,       // after some hundred files were staged
    BeforeCommit, // the database transaction is writing
    AfterCommit,  // the database transaction has committed
};

struct KillPoint {
    const char* name;
    bool upgrade; // 1.0 installed, 2.0 requested; else a fresh install of 1.0
    Moment moment;
    int signal;
};

void PrintTo(const KillPoint& row, std::ostream* out)
{
    *out << row.name;
}

class cvpmKillPoints : public cvpmReliability, public testing::WithParamInterface<KillPoint> {
protected:
    // Waits for the moment; false when the run ended before it came.
    bool reach(CvpmProcess& run, Moment moment) const
    {
        switch (moment) {
        case Moment::Prompt:
            return run->waitForOutput("[y/N] ");
        case Moment::Tar:
            // Past the inspection, at the extraction for installing. Should tar end before
            // it is seen, the signal comes as staging begins, still long before the commit.
            return run->waitForOutput("Extracting archive...") && run->waitUntil([&] {
                for (const auto& process : Corvane::Test::processesWithEnvironment(run.environmentEntry())) {
                    if (process.name == "tar") {
                        return true;
                    }
                }
                return contains(run->err(), "Installing files for ");
            });
        case Moment::Staged: {
            const fs::path dir = root / "usr/share/big";
            if (!run->waitUntil([&] { return fs::is_directory(dir); })) {
                return false;
            }
            DirectoryWatch watch(dir);
            int staged = 0;
            return watch.until(run.get(), [&](const WatchEvent& event) {
                if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && event.name.starts_with(".") &&
                    contains(event.name, ".cvpm-new-")) {
                    ++staged;
                }
                return staged >= 500;
            });
        }
        case Moment::BeforeCommit:
        case Moment::AfterCommit: {
            // The database was opened (and an older schema upgraded) before this line;
            // the next journal is the package's transaction.
            if (!run->waitForOutput("Installing files for big...")) {
                return false;
            }
            const fs::path dir = databaseFile().parent_path();
            const std::string journal = databaseFile().filename().string() + "-journal";
            DirectoryWatch watch(dir);
            bool writing = fs::exists(dir / journal);
            if (writing && moment == Moment::BeforeCommit) {
                return true;
            }
            return watch.until(run.get(), [&](const WatchEvent& event) {
                if (event.name != journal) {
                    return false;
                }
                if ((event.mask & IN_CREATE) != 0) {
                    writing = true;
                    return moment == Moment::BeforeCommit;
                }
                return writing && (event.mask & IN_DELETE) != 0;
            });
        }
        }
        return false;
    }
};

TEST_P(cvpmKillPoints, LeavesExactlyTheOldOrTheNewState)
{
    const KillPoint& point = GetParam();
    const PackedPackage& seed = seedPackage();
    const PackedPackage& start = point.upgrade ? bigPackage(1) : seed;
    const PackedPackage& requested = bigPackage(point.upgrade ? 2 : 1, point.moment == Moment::Prompt);
    const TreeSnapshot oldTree = start.files;
    const Rows oldRows = start.rows();
    // What the same run leaves when nothing stops it.
    const PackedPackage target{"big", point.upgrade ? "2.0" : "1.0", {}, bigTree(point.upgrade ? 2 : 1), {}};
    const TreeSnapshot newTree = point.upgrade ? target.files : merged(seed.files, target.files);
    const Rows newRows = point.upgrade ? target.rows() : seed.rows() + target.rows();

    const CvpmRun before = cvpmNow({"install", "--file", start.archive.string()});
    ASSERT_EQ(before.exitCode, 0) << before.err;
    ASSERT_TRUE(nothingDiffers(treeDifference(oldTree, prefixTree())));
    ASSERT_TRUE(nothingDiffers(rowsDifference(oldRows, rows())));

    CvpmOptions options;
    options.keepInputOpen = point.moment == Moment::Prompt;
    CvpmProcess run(cvpm({"install", "--file", requested.archive.string()}, options));
    const bool reached = reach(run, point.moment);
    if (point.signal == SIGINT) {
        run->signalGroup(SIGINT); // as the terminal sends it
    } else {
        run->signal(point.signal);
    }
    const CvpmRun result = run.wait();
    EXPECT_TRUE(reached) << "the run ended before the moment came:\n" << result.err;

    expectNoHiddenSiblings(root);
    EXPECT_FALSE(fs::exists(databaseFile().string() + "-journal")) << "the database transaction was left open";
    run.expectNothingLeft();

    const TreeSnapshot tree = prefixTree();
    const Rows afterRows = rows();
    EXPECT_TRUE(nothingDiffers(disagreements(tree, afterRows))) << "rows and files disagree";
    const bool mayBeCommitted = point.moment == Moment::BeforeCommit || point.moment == Moment::AfterCommit;
    const bool committed = point.moment == Moment::AfterCommit || (mayBeCommitted && afterRows == newRows);
    if (committed) {
        EXPECT_TRUE(nothingDiffers(rowsDifference(newRows, afterRows)));
        EXPECT_TRUE(nothingDiffers(treeDifference(newTree, tree)));
        if (result.signal == point.signal) {
            // The signal came once the run had ended and given the signal back its default
            // action: the process died of it on its way out, after reporting the success.
            EXPECT_TRUE(logOf(result).ends_with(successLine)) << logOf(result);
            EXPECT_TRUE(result.err.ends_with(successLine)) << result.err;
        } else {
            // The signal came after the last safe point or stopped the run right after it.
            expectEnded(result, result.exitCode == 0 ? Ending::Completed : Ending::Interrupted, point.signal);
        }
    } else {
        EXPECT_TRUE(nothingDiffers(rowsDifference(oldRows, afterRows)));
        EXPECT_TRUE(nothingDiffers(treeDifference(oldTree, tree)));
        expectEnded(result, point.moment == Moment::Prompt ? Ending::Cancelled : Ending::Interrupted, point.signal);
    }
}

INSTANTIATE_TEST_SUITE_P(
    cvpm, cvpmKillPoints,
    testing::Values(KillPoint{"InstallSigtermAtThePrompt", false, Moment::Prompt, SIGTERM},
                    KillPoint{"InstallSigintAtThePrompt", false, Moment::Prompt, SIGINT},
                    KillPoint{"InstallSigtermDuringTar", false, Moment::Tar, SIGTERM},
                    KillPoint{"InstallSighupDuringTar", false, Moment::Tar, SIGHUP},
                    KillPoint{"InstallSigtermAfterFilesStaged", false, Moment::Staged, SIGTERM},
                    KillPoint{"InstallSigintAfterFilesStaged", false, Moment::Staged, SIGINT},
                    KillPoint{"InstallSigtermBeforeTheCommit", false, Moment::BeforeCommit, SIGTERM},
                    KillPoint{"InstallSigtermAfterTheCommit", false, Moment::AfterCommit, SIGTERM},
                    KillPoint{"UpgradeSigtermAtThePrompt", true, Moment::Prompt, SIGTERM},
                    KillPoint{"UpgradeSigtermDuringTar", true, Moment::Tar, SIGTERM},
                    KillPoint{"UpgradeSigintDuringTar", true, Moment::Tar, SIGINT},
                    KillPoint{"UpgradeSigtermAfterFilesStaged", true, Moment::Staged, SIGTERM},
                    KillPoint{"UpgradeSighupAfterFilesStaged", true, Moment::Staged, SIGHUP},
                    KillPoint{"UpgradeSigtermBeforeTheCommit", true, Moment::BeforeCommit, SIGTERM},
                    KillPoint{"UpgradeSighupBeforeTheCommit", true, Moment::BeforeCommit, SIGHUP},
                    KillPoint{"UpgradeSigtermAfterTheCommit", true, Moment::AfterCommit, SIGTERM},
                    KillPoint{"UpgradeSigintAfterTheCommit", true, Moment::AfterCommit, SIGINT}),
    [](const testing::TestParamInfo<KillPoint>& row) { return std::string(row.param.name); });

// A removal stopped in its file pass keeps the package's rows, leaves only recorded
// files behind, and a second run finishes it.
TEST_F(cvpmReliability, UninstallStoppedDuringTheFilePassCanBeRunAgain)
{
    const PackedPackage& big = bigPackage(1);
    const CvpmRun installed = cvpmNow({"install", "--file", big.archive.string()});
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    const Rows rowsBefore = rows();

    CvpmProcess run(cvpm({"uninstall", "big"}));
    DirectoryWatch watch(root / "usr/share/big");
    int removed = 0;
    const bool reached = watch.until(run.get(), [&](const WatchEvent& event) {
        removed += (event.mask & IN_DELETE) != 0 ? 1 : 0;
        return removed >= 500;
    });
    run->signal(SIGTERM);
    const CvpmRun result = run.wait();
    ASSERT_TRUE(reached) << "the run ended before 500 files were removed:\n" << result.err;
    expectEnded(result, Ending::Interrupted, SIGTERM);
    run.expectNothingLeft();
    expectNoHiddenSiblings(root);
    EXPECT_FALSE(fs::exists(databaseFile().string() + "-journal")) << "the database transaction was left open";

    EXPECT_TRUE(nothingDiffers(rowsDifference(rowsBefore, rows()))) << "a stopped removal keeps its rows";
    std::size_t left = 0;
    for (const auto& [path, state] : prefixTree()) {
        if (state.type == 'f' || state.type == 'l') {
            ++left;
            EXPECT_TRUE(rowsBefore.contains("file big " + path)) << path << " is left but not recorded";
        }
    }
    const auto recorded = static_cast<std::size_t>(std::count_if(
        rowsBefore.begin(), rowsBefore.end(), [](const std::string& row) { return row.starts_with("file "); }));
    EXPECT_GT(left, 0U) << "the signal came after the whole file pass";
    EXPECT_LT(left, recorded) << "nothing was removed before the stop";

    const CvpmRun again = cvpmNow({"uninstall", "big"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(rows().empty());
    // Also the directories whose last file went in the first run (usr/bin, usr/lib).
    for (const auto& [path, state] : prefixTree()) {
        ADD_FAILURE() << path << " is left";
    }
}

// ---------------------------------------------------------------------------------
// One run at a time per database.

// Every recorded file of every installed package is there with that package's contents.
std::string wrongFiles(const fs::path& root, const Rows& rows, const std::vector<const PackedPackage*>& packages)
{
    std::ostringstream text;
    int shown = 0;
    for (const auto& row : rows) {
        if (!row.starts_with("file ")) {
            continue;
        }
        const std::string owner = row.substr(5, row.find(' ', 5) - 5);
        const std::string name = row.substr(row.find(' ', 5) + 1);
        const EntryState* expected = nullptr;
        for (const auto* package : packages) {
            const auto found = package->files.find(name);
            expected = package->name == owner && found != package->files.end() ? &found->second : expected;
        }
        const fs::path path = resolvedInRoot(root, name);
        if (expected == nullptr || path.empty() || !fs::is_regular_file(fs::symlink_status(path)) ||
            readFile(path) != expected->content) {
            if (shown++ < 8) {
                text << "  missing or wrong: " << name << " of " << owner << "\n";
            }
        }
    }
    return text.str();
}

std::set<std::string> installedNames(const Rows& rows)
{
    std::set<std::string> names;
    for (const auto& row : rows) {
        if (row.starts_with("package ")) {
            names.insert(row.substr(8, row.find(' ', 8) - 8));
        }
    }
    return names;
}

TEST_F(cvpmReliability, OfTwoRunsStartedTogetherOneProceedsAndTheOtherFailsAtOnce)
{
    const OverlappingPackages& packages = overlappingPackages();
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::set<std::string> logsBefore = logFiles();
        // Either may start first.
        const PackedPackage& first = round % 2 == 0 ? packages.left : packages.right;
        const PackedPackage& second = round % 2 == 0 ? packages.right : packages.left;
        CvpmProcess a(cvpm({"install", "--reinstall", "--file", first.archive.string()}));
        CvpmProcess b(cvpm({"install", "--reinstall", "--file", second.archive.string()}));
        const CvpmRun ranA = a.wait();
        const CvpmRun ranB = b.wait();

        ASSERT_EQ((ranA.exitCode == 0) + (ranB.exitCode == 0), 1)
            << "exactly one run may proceed:\n--- first:\n" << ranA.err << "--- second:\n" << ranB.err;
        const CvpmRun& loser = ranA.exitCode == 0 ? ranB : ranA;
        const PackedPackage& winner = ranA.exitCode == 0 ? first : second;
        EXPECT_EQ(loser.exitCode, 1);
        EXPECT_TRUE(loser.err.starts_with("Error: ") && contains(loser.err, lockText) &&
                    contains(loser.err, lockFile().string()))
            << loser.err;
        EXPECT_FALSE(contains(loser.err, "Operation log: ")) << "the losing run must stop before it logs:\n"
                                                             << loser.err;
        EXPECT_EQ(logFiles().size(), logsBefore.size() + 1) << "only the winner writes a log";

        a.expectNothingLeft();
        b.expectNothingLeft();
        expectNoHiddenSiblings(root);
        const Rows now = rows();
        EXPECT_TRUE(installedNames(now).contains(winner.name));
        Rows expected;
        for (const auto* package : {&packages.left, &packages.right}) {
            if (installedNames(now).contains(package->name)) {
                expected = expected + package->rows();
            }
        }
        EXPECT_TRUE(nothingDiffers(rowsDifference(expected, now)));
        EXPECT_TRUE(nothingDiffers(disagreements(prefixTree(), now)));
        EXPECT_TRUE(nothingDiffers(wrongFiles(root, now, {&packages.left, &packages.right})));
    }
}

// A run waiting at its confirmation prompt holds the lock; what a second run can do
// meanwhile, and after the holder was killed.
struct HeldLockCase {
    const char* name;
    bool holderKilled; // with SIGKILL, before the second run starts
    std::vector<std::string> args;
    int exitCode;
    bool refused; // with the lock message, before anything is logged or changed
    std::string out;
    std::set<std::string> installedAfter;
};

void PrintTo(const HeldLockCase& row, std::ostream* out)
{
    *out << row.name;
}

class cvpmRunLock : public cvpmReliability, public testing::WithParamInterface<HeldLockCase> {};

TEST_P(cvpmRunLock, SecondRunWhileTheLockIsHeld)
{
    const HeldLockCase& row = GetParam();
    ASSERT_EQ(cvpmNow({"install", "--file", seedPackage().archive.string()}).exitCode, 0);
    const std::string solo = soloPackage().archive.string();

    CvpmOptions waiting;
    waiting.keepInputOpen = true;
    CvpmProcess holder(cvpm({"install", "front"}, waiting));
    ASSERT_TRUE(holder->waitForOutput("[y/N] ")) << holder->err();
    if (row.holderKilled) {
        holder->signal(SIGKILL);
        holder.wait();
    }
    const std::set<std::string> logsBefore = logFiles();
    const Rows rowsBefore = rows();

    std::vector<std::string> args = row.args;
    for (auto& word : args) {
        word = word == "@solo" ? solo : word;
    }
    CvpmProcess second(cvpm(args));
    const CvpmRun run = second.wait();
    EXPECT_EQ(run.exitCode, row.exitCode) << run.err;
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(installedNames(rows()), row.installedAfter);
    if (row.refused) {
        EXPECT_TRUE(run.err.starts_with("Error: ") && contains(run.err, lockText) &&
                    contains(run.err, lockFile().string()))
            << run.err;
        EXPECT_EQ(logFiles(), logsBefore) << "a refused run creates no log";
        EXPECT_EQ(rows(), rowsBefore);
    }
    second.expectNothingLeft();

    if (!row.holderKilled) {
        // The holder goes on undisturbed.
        holder->writeInput("y\n");
        const CvpmRun held = holder.wait();
        EXPECT_EQ(held.exitCode, 0) << held.err;
        EXPECT_TRUE(installedNames(rows()).contains("front"));
        holder.expectNothingLeft();
    }
    expectNoHiddenSiblings(root);
}

INSTANTIATE_TEST_SUITE_P(
    cvpm, cvpmRunLock,
    testing::Values(HeldLockCase{"InstallIsRefused", false, {"install", "--file", "@solo"}, 1, true, "", {"seed"}},
                    HeldLockCase{"UninstallIsRefused", false, {"uninstall", "seed"}, 1, true, "", {"seed"}},
                    HeldLockCase{"ListTakesNoLock", false, {"list"}, 0, false, "seed\n", {"seed"}},
                    HeldLockCase{"ListReCreatingTheDatabaseIsRefused", false, {"--init-database", "list"}, 1, true, "",
                                 {"seed"}},
                    HeldLockCase{"LockOfAKilledRunDoesNotBlock", true, {"install", "--file", "@solo"}, 0, false, "",
                                 {"seed", "solo"}}),
    [](const testing::TestParamInfo<HeldLockCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------
// Nothing outside the prefix is created, replaced, chmod-ed, chown-ed or deleted, however
// links below the prefix point at a directory outside it.

// Everything about a directory tree that a change would show: the entries with their
// contents, owners and modes, and the modification and change times of every entry and
// of the directory itself (a file made and deleted again, a rename back or a chmod back
// still moves them).
struct CanaryState {
    TreeSnapshot tree;
    std::map<std::string, std::string> times;
};

CanaryState canaryState(const fs::path& dir)
{
    CanaryState state{snapshotTree(dir), {}};
    std::vector<std::string> paths{""};
    for (const auto& [path, entry] : state.tree) {
        paths.push_back(path);
    }
    for (const auto& path : paths) {
        struct stat st {};
        ::lstat((dir / path).c_str(), &st);
        state.times[path] = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                            std::to_string(st.st_gid) + " m" + std::to_string(st.st_mtim.tv_sec) + "." +
                            std::to_string(st.st_mtim.tv_nsec) + " c" + std::to_string(st.st_ctim.tv_sec) + "." +
                            std::to_string(st.st_ctim.tv_nsec);
    }
    return state;
}

std::string timesDifference(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after)
{
    std::string text;
    for (const auto& [path, times] : before) {
        const auto found = after.find(path);
        if (found != after.end() && found->second != times) {
            text += "  '" + path + "' was " + times + ", is " + found->second + "\n";
        }
    }
    return text;
}

enum class Operation { Install, Upgrade, Uninstall };
enum class Outcome { Refused, Completed, Either };

struct CanaryCase {
    const char* name;
    Operation operation; // of the guest package: install 1.0, upgrade 1.0 to 2.0, uninstall 1.0
    std::string linkAt;  // below the prefix, a link to the canary put (or put in place of a directory) there
    bool absolute;       // the link's target is the canary's absolute path, else a relative one with ../
    bool filesMemberIsLink; // the archive's "files" is a link to the canary
    Outcome outcome;
};

void PrintTo(const CanaryCase& row, std::ostream* out)
{
    *out << row.name;
}

class cvpmConfinement : public cvpmReliability, public testing::WithParamInterface<CanaryCase> {};

TEST_P(cvpmConfinement, CanaryOutsideThePrefixIsUntouched)
{
    const CanaryCase& row = GetParam();
    const GuestPackage& guest = guestPackage();
    const fs::path canary = work / "canary";
    TreeSnapshot canaryTree;
    addDirectory(canaryTree, "sub", 0750, 4321, 4321);
    for (const char* name : {"a.txt", "old.txt", "keep.txt", "sub/b.txt"}) {
        addFile(canaryTree, name, std::string("canary ") + name + "\n", 0640, 4321, 4321);
    }
    materialize(canaryTree, canary);
    ASSERT_EQ(::chown(canary.c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod(canary.c_str(), 0750), 0);

    if (row.operation != Operation::Install) {
        const CvpmRun installed = cvpmNow({"install", "--file", guest.v1.archive.string()});
        ASSERT_EQ(installed.exitCode, 0) << installed.err;
    }
    std::vector<std::string> ignored;
    if (!row.linkAt.empty()) {
        const fs::path link = root / row.linkAt;
        fs::remove_all(link);
        fs::create_directories(link.parent_path());
        const fs::path target = row.absolute ? canary : canary.lexically_relative(link.parent_path());
        fs::create_symlink(target, link);
        // Whatever a run creates where that link leads when followed inside the prefix
        // is the run's business; the canary is the test's.
        for (const auto& element : target.relative_path()) {
            if (element != "..") {
                ignored.push_back(element.string());
                break;
            }
        }
    }
    fs::path archive = row.operation == Operation::Upgrade ? guest.v2.archive : guest.v1.archive;
    if (row.filesMemberIsLink) {
        ScratchDir staging("cvpm-rel-pack-");
        writeFile(staging / "package.yml", Corvane::Test::packageYaml("guest", "1.0", {}, "linux"));
        fs::create_symlink(canary, staging / "files");
        archive = work / "linked-files.cvpm.tar.bz2";
        Corvane::Test::packDirectory(staging.path(), archive);
    }
    const std::vector<std::string> args = row.operation == Operation::Uninstall
                                              ? std::vector<std::string>{"uninstall", "guest"}
                                              : std::vector<std::string>{"install", "--file", archive.string()};

    const CanaryState canaryBefore = canaryState(canary);
    const TreeSnapshot treeBefore = prefixTree(ignored);
    const Rows rowsBefore = rows();
    CvpmProcess run(cvpm(args));
    const CvpmRun result = run.wait();

    const CanaryState canaryAfter = canaryState(canary);
    EXPECT_TRUE(nothingDiffers(treeDifference(canaryBefore.tree, canaryAfter.tree))) << "the canary changed";
    EXPECT_TRUE(nothingDiffers(timesDifference(canaryBefore.times, canaryAfter.times)))
        << "something in the canary was touched";
    expectNoHiddenSiblings(root);
    run.expectNothingLeft();

    const Rows rowsAfter = rows();
    if (result.exitCode == 0 && row.outcome != Outcome::Refused) {
        expectEnded(result, Ending::Completed);
        const Rows expected = row.operation == Operation::Install   ? guest.v1.rows()
                              : row.operation == Operation::Upgrade ? guest.v2.rows()
                                                                    : Rows{};
        EXPECT_TRUE(nothingDiffers(rowsDifference(expected, rowsAfter)));
        EXPECT_TRUE(nothingDiffers(wrongFiles(root, rowsAfter, {row.operation == Operation::Upgrade ? &guest.v2 : &guest.v1})));
    } else if (result.exitCode == 1 && row.outcome != Outcome::Completed) {
        expectEnded(result, Ending::Failed);
        EXPECT_TRUE(nothingDiffers(rowsDifference(rowsBefore, rowsAfter))) << "a refused run changes no row";
        EXPECT_TRUE(nothingDiffers(treeDifference(treeBefore, prefixTree(ignored)))) << "a refused run rolls back";
    } else {
        ADD_FAILURE() << "unexpected end (status " << result.exitCode << "):\n" << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    cvpm, cvpmConfinement,
    testing::Values(
        CanaryCase{"InstallWherePackageDirectoryIsAnAbsoluteLink", Operation::Install, "usr/share/guest", true, false,
                   Outcome::Refused},
        CanaryCase{"InstallWherePackageDirectoryIsARelativeLink", Operation::Install, "usr/share/guest", false, false,
                   Outcome::Refused},
        CanaryCase{"InstallWhereDatabaseParentIsAnAbsoluteLink", Operation::Install, "var/lib", true, false,
                   Outcome::Either},
        CanaryCase{"InstallWhereDatabaseParentIsARelativeLink", Operation::Install, "var/lib", false, false,
                   Outcome::Either},
        CanaryCase{"InstallOfArchiveWhoseFilesAreALink", Operation::Install, "", true, true, Outcome::Refused},
        CanaryCase{"UpgradeDroppingFilesOfARecordedDirectoryNowAnAbsoluteLink", Operation::Upgrade, "usr/share/guest",
                   true, false, Outcome::Either},
        CanaryCase{"UpgradeDroppingFilesOfARecordedDirectoryNowARelativeLink", Operation::Upgrade, "usr/share/guest",
                   false, false, Outcome::Either},
        CanaryCase{"UninstallThroughARecordedDirectoryNowAnAbsoluteLink", Operation::Uninstall, "usr/share/guest",
                   true, false, Outcome::Completed},
        CanaryCase{"UninstallThroughARecordedDirectoryNowARelativeLink", Operation::Uninstall, "usr/share/guest",
                   false, false, Outcome::Completed}),
    [](const testing::TestParamInfo<CanaryCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------
// A standard error that went away (a closed pipe, a terminal gone) kills no run, and the
// log still holds everything.

struct ClosedStderrCase {
    const char* name;
    std::vector<std::string> setup; // a run before, with a normal standard error
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::vector<std::string> logLines; // whole lines, in this order; the last one ends the log
};

void PrintTo(const ClosedStderrCase& row, std::ostream* out)
{
    *out << row.name;
}

class cvpmClosedStandardError : public cvpmReliability, public testing::WithParamInterface<ClosedStderrCase> {};

TEST_P(cvpmClosedStandardError, RunEndsNormallyAndLogsEverything)
{
    const ClosedStderrCase& row = GetParam();
    const auto withArchive = [](std::vector<std::string> args) {
        for (auto& word : args) {
            word = word == "@solo" ? soloPackage().archive.string() : word;
        }
        return args;
    };
    if (!row.setup.empty()) {
        const CvpmRun setup = cvpmNow(withArchive(row.setup));
        ASSERT_EQ(setup.exitCode, 0) << setup.err;
    }
    const std::set<std::string> logsBefore = logFiles();

    CvpmOptions options;
    options.input = row.input;
    options.prepare = standardErrorToAClosedPipe;
    CvpmProcess run(cvpm(withArchive(row.args), options));
    const CvpmRun result = run.wait();
    EXPECT_EQ(result.signal, 0) << "killed by " << strsignal(result.signal);
    EXPECT_EQ(result.exitCode, row.exitCode);
    run.expectNothingLeft();

    std::vector<std::string> newLogs;
    for (const auto& name : logFiles()) {
        if (!logsBefore.contains(name)) {
            newLogs.push_back(name);
        }
    }
    ASSERT_EQ(newLogs.size(), 1u);
    const std::string logged = readFile(logDir() / newLogs.front());
    EXPECT_TRUE(logged.starts_with("Operation log: \"")) << logged;
    std::size_t at = 0;
    for (const auto& line : row.logLines) {
        const auto found = logged.find("\n" + line + "\n", at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nin:\n" << logged;
        at = found == std::string::npos ? at : found + 1;
    }
    EXPECT_TRUE(logged.ends_with("\n" + row.logLines.back() + "\n")) << logged;
}

INSTANTIATE_TEST_SUITE_P(
    cvpm, cvpmClosedStandardError,
    testing::Values(
        ClosedStderrCase{"InstallCompletes",
                         {},
                         {"install", "--file", "@solo"},
                         "",
                         0,
                         {"Resolving requested package and dependencies...", "[1/1] Installing solo 1.0",
                          "Extracting archive...", "Installing files for solo...", "Installed solo 1.0",
                          "SUCCESS: operation completed."}},
        ClosedStderrCase{"DeclinedAtThePrompt",
                         {},
                         {"install", "front"},
                         "n\n",
                         2,
                         {"Resolving requested package and dependencies...", "This package requires 1 packages: helper",
                          "Are you sure you want to install 2 packages? [y/N] CANCELLED: no packages installed or "
                          "removed."}},
        ClosedStderrCase{"UninstallCompletes",
                         {"install", "--file", "@solo"},
                         {"uninstall", "solo"},
                         "",
                         0,
                         {"SUCCESS: operation completed."}},
        ClosedStderrCase{"FailureIsLoggedAndReportedByStatus",
                         {},
                         {"uninstall", "ghost"},
                         "",
                         1,
                         {"FAILED: Package not found: ghost", laterLine.substr(0, laterLine.size() - 1)}}),
    [](const testing::TestParamInfo<ClosedStderrCase>& row) { return std::string(row.param.name); });

} // namespace
