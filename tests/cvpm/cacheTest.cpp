// The archive cache shared by runs into different prefixes, cached archives that cannot
// be used and those that only this machine could not read, the reason a failed
// inspection gives, and archives whose package.yml is not a regular file, all through
// the cvpm program.
#include "tests/common/httpServer.h"
#include "tests/common/process.h"
#include "tests/common/testSupport.h"
#include "tests/cvpm/cvpmTestSupport.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using Corvane::Test::HttpServer;
using Corvane::Test::Process;
using Corvane::Test::ScratchDir;
using Corvane::Test::contains;
using Corvane::Test::readFile;
using Corvane::Test::writeFile;
using namespace Corvane::Test::Cvpm;
using namespace std::chrono_literals;

namespace {

const std::string database = "/var/lib/cvpm/packages.db";

// Text that bzip2 cannot shrink, so that an archive of it is as long as the text.
std::string incompressible(std::size_t size)
{
    std::string text(size, '\0');
    // The fixed seed makes calls with the same size return the same bytes, so a test can call this
    // again to check an installed file.
    std::uint32_t state = 12345;
    for (char& c : text) {
        state = state * 1103515245u + 12345u;
        // Takes the top eight bits. The low bits of such a generator repeat after short periods,
        // which would give bzip2 patterns to shrink.
        c = static_cast<char>(state >> 24);
    }
    return text;
}

// Lists one level, in no particular order. A missing directory gives an empty list and no
// exception, so a test can poll a directory that a run has yet to create. An error part of the way
// through ends the list early.
std::vector<std::string> entriesOf(const fs::path& directory)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

// Gives 0 for a missing or empty directory. A file that is renamed or removed between the listing
// and the size query sets the error code and is skipped, which matters while another process is
// writing there.
std::uintmax_t largestFileIn(const fs::path& directory)
{
    std::uintmax_t largest = 0;
    for (const auto& name : entriesOf(directory)) {
        std::error_code ec;
        const auto size = fs::file_size(directory / name, ec);
        if (!ec && size > largest) {
            largest = size;
        }
    }
    return largest;
}

class cvpmCache : public testing::Test {
protected:
    // Runs start in the work directory, so a relative archive name on the command line refers to a
    // file that the test put there.
    CvpmOptions inWork(const std::string& input = "") const
    {
        CvpmOptions options;
        options.input = input;
        options.workingDir = work.path();
        return options;
    }

    // Puts the two options in front of the words: {"install", "big"} becomes --config C --prefix P
    // install big. The words are taken by value, so the caller's list is not changed.
    std::vector<std::string> args(const fs::path& config, const fs::path& prefix, std::vector<std::string> words) const
    {
        words.insert(words.begin(), {"--config", config.string(), "--prefix", prefix.string()});
        return words;
    }

    ScratchDir repo{"cvpm-cache-repo-"};
    ScratchDir work{"cvpm-cache-test-"};
    // Must be declared after work, since members are initialized in order of declaration and this
    // path is built from work's.
    fs::path cache = work / "cache";
};

// The first run downloads slowly; the second starts once the first has written most of
// its file, stalls and is interrupted after the first has ended. Each writes a file of
// its own, so the first's archive arrives whole and the second leaves nothing behind.
TEST_F(cvpmCache, TwoRunsDownloadingTheSameArchiveLeaveItWhole)
{
    const fs::path served = publish(repo.path(), {"big", "1.0", {}, {{"usr/share/big", incompressible(120000)}}});
    // The same relative path locates the archive below the cache directory and in the server's
    // log.
    const std::string relative = "linux/big/1.0/big-1.0-x64.cvpm.tar.bz2";
    const HttpServer fault(std::vector<std::string>{"/usr/bin/python3", dataDir() + "/faultServer.py", "{port}",
                                                    repo.path().string()});
    const fs::path slow = work / "slow";
    const fs::path stalling = work / "stalling";
    // Both configurations name the same cache and differ in the URL prefix, which selects how the
    // server behaves. The two runs therefore aim at the same cached file.
    writePkgYml(slow, database, fault.url() + "/crawl", cache.string());
    writePkgYml(stalling, database, fault.url() + "/stall", cache.string());
    const auto archiveSize = fs::file_size(served);
    const fs::path versionDir = cache / "linux/big/1.0";

    Process first(cvpmProcessOptions(args(slow, work / "first", {"install", "big"}), inWork()));
    // Waits for 40 percent of the archive, in whole numbers: an archive of 120000 bytes is enough
    // at 48000. Until the directory exists the largest size is 0 and the wait goes on.
    ASSERT_TRUE(first.waitUntil([&] { return largestFileIn(versionDir) * 10 >= archiveSize * 4; }))
        << first.err();
    Process second(cvpmProcessOptions(args(stalling, work / "second", {"install", "big"}), inWork()));
    // The server's log is what shows the second run's progress, because the shared cache directory
    // already holds a file of the first run.
    ASSERT_TRUE(second.waitUntil([&] { return contains(fault.log(), "stalled /stall/" + relative); }))
        << second.err();

    // The first run must end before the signal is sent. The second is then interrupted while the
    // finished archive is in place, so a cleanup that removed the wrong file would show below.
    const CvpmRun firstRun = cvpmRunOf(first.wait());
    EXPECT_EQ(firstRun.exitCode, 0) << firstRun.err;
    second.signal(SIGINT);
    const CvpmRun secondRun = cvpmRunOf(second.wait());
    // An exit code of 1 together with the message shows that the program handled the signal and
    // ended in its own way.
    EXPECT_EQ(secondRun.exitCode, 1) << secondRun.err;
    EXPECT_TRUE(contains(secondRun.err, "Interrupted by SIGINT")) << secondRun.err;

    // Comparing inside EXPECT_TRUE keeps the archive's binary content out of the failure output,
    // which EXPECT_EQ would print.
    EXPECT_TRUE(readFile(cache / relative) == readFile(served)) << "the cached archive differs from the server's";
    // The list must match exactly, so a partial file left by either run fails the test as an extra
    // name.
    EXPECT_EQ(entriesOf(versionDir), std::vector<std::string>{"big-1.0-x64.cvpm.tar.bz2"});

    // Installs into the second run's prefix, where the interrupted install left the package
    // uninstalled. The message shows that the archive came from the cache.
    const CvpmRun third = runCvpm(args(slow, work / "second", {"install", "big"}), inWork());
    EXPECT_EQ(third.exitCode, 0) << third.err;
    EXPECT_TRUE(contains(third.err, "Using cached archive for big (not yet installed).\n")) << third.err;
    EXPECT_TRUE(readFile(work / "second/usr/share/big") == incompressible(120000));
}

// A cached archive that no machine can use: its data or its package.yml.
struct UnusableCacheCase {
    const char* name;
    // Puts the spoilt archive at `cached`; `whole` is the good one.
    std::function<void(const fs::path& cached, const std::string& whole)> spoil;
    // The start of the FAILED line's message.
    std::function<std::string(const fs::path& cached)> failure;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the same namespace
// as the row type.
void PrintTo(const UnusableCacheCase& row, std::ostream* out)
{
    *out << row.name;
}

// Packs a staging tree with the given package.yml (none when empty) into `archive`;
// `asDirectory` makes package.yml a directory.
void packWithMetadata(const fs::path& archive, const std::string& metadata, bool asDirectory = false)
{
    const ScratchDir staging("cvpm-cache-spoilt-");
    // The directory form wins over the metadata text, which is then ignored.
    if (asDirectory) {
        fs::create_directory(staging / "package.yml");
    } else if (!metadata.empty()) {
        writeFile(staging / "package.yml", metadata);
    }
    // The payload is the same in each variant, so package.yml is the one thing that differs.
    writeFile(staging / "files/usr/share/solo", "x");
    Corvane::Test::packDirectory(staging.path(), archive);
}

// The first three rows fail while tar and bzip2 unpack the archive, and their messages carry the
// cached path. The last three unpack well and fail afterwards on package.yml, with other messages.
// Where a text stops in the middle of a line, the rest of that line is left unchecked.
const UnusableCacheCase unusableCacheCases[] = {
    {"Truncated",
     [](const fs::path& cached, const std::string& whole) { writeFile(cached, whole.substr(0, whole.size() / 2)); },
     [](const fs::path& cached) {
         return "Failed to inspect package '" + cached.string() + "': bzip2: Compressed file ends unexpectedly;\n";
     }},
    {"NotBzip2", [](const fs::path& cached, const std::string&) { writeFile(cached, incompressible(20000)); },
     [](const fs::path& cached) {
         return "Failed to inspect package '" + cached.string() + "': bzip2: (stdin) is not a bzip2 file.\n";
     }},
    {"MemberOutsideTheTree",
     [](const fs::path& cached, const std::string&) {
         const ScratchDir staging("cvpm-cache-spoilt-");
         // The metadata is valid, so the member's path is the only reason for the failure.
         writeFile(staging / "package.yml", Corvane::Test::packageYaml("solo", "1.0", {}, "linux"));
         writeFile(staging / "files/x", "x");
         // tar does not create the parent directories of the archive it writes.
         fs::create_directories(cached.parent_path());
         // The transform renames files/x to ../x, and -P stops tar from stripping the leading
         // "../" from the stored name. Commas delimit the expression because the paths contain
         // slashes.
         const auto packed = Corvane::Test::runCommand("tar -cjf " + Corvane::Test::quote(cached.string()) + " -C " +
                                                       Corvane::Test::quote(staging.path().string()) +
                                                       " -P --transform 's,^files/x$,../x,' package.yml files/x");
         // Returns from this lambda only. The test body carries on with the failure recorded.
         ASSERT_EQ(packed.exitCode, 0) << packed.output;
     },
     [](const fs::path& cached) { return "Failed to inspect package '" + cached.string() + "': tar: "; }},
    {"WithoutPackageYml", [](const fs::path& cached, const std::string&) { packWithMetadata(cached, ""); },
     [](const fs::path&) { return std::string("bad file"); }},
    {"InvalidPackageYml", [](const fs::path& cached, const std::string&) { packWithMetadata(cached, "name: [\n"); },
     [](const fs::path&) { return std::string("yaml-cpp: error"); }},
    {"PackageYmlIsADirectory", [](const fs::path& cached, const std::string&) { packWithMetadata(cached, "", true); },
     [](const fs::path&) { return std::string("The package's metadata file '"); }},
};

// WithParamInterface adds the parameter without a second testing::Test base, which TestWithParam
// would bring in beside the one from cvpmCache.
class cvpmUnusableCachedArchive : public cvpmCache, public testing::WithParamInterface<UnusableCacheCase> {};

TEST_P(cvpmUnusableCachedArchive, FailsOnceAndIsDownloadedAgain)
{
    const fs::path served = publish(repo.path(), {"solo", "1.0", {}, {{"usr/share/solo", incompressible(20000)}}});
    const HttpServer python(HttpServer::Kind::Python, repo.path());
    const fs::path config = work / "config";
    writePkgYml(config, database, python.url(), cache.string());
    // This has to be the path the program looks up. At any other place the run would download the
    // package, and the check for the cached archive message would fail.
    const fs::path cached = cache / "linux/solo/1.0/solo-1.0-x64.cvpm.tar.bz2";
    const std::string whole = readFile(served);
    // The spoilt file is in place before the first run, so that run finds it and has no need to
    // download.
    GetParam().spoil(cached, whole);

    const CvpmRun failed = runCvpm(args(config, work / "root", {"install", "solo"}), inWork());
    EXPECT_EQ(failed.exitCode, 1);
    // One unbroken string, so the three lines must follow each other with nothing between them.
    // The end stays open because a failure text may be just the start of its line.
    EXPECT_TRUE(contains(failed.err, "Using cached archive for solo (not yet installed).\n"
                                     "Removed the cached archive '" + cached.string() + "': it could not be used\n"
                                     "FAILED: " + GetParam().failure(cached)))
        << failed.err;
    EXPECT_FALSE(fs::exists(cached));

    // Repeats the same command with nothing repaired by hand: the removal alone must be enough for
    // a fresh download.
    const CvpmRun again = runCvpm(args(config, work / "root", {"install", "solo"}), inWork());
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(contains(again.err, "Downloading solo...\n")) << again.err;
    EXPECT_TRUE(readFile(cached) == whole);
    EXPECT_TRUE(fs::exists(work / "root/usr/share/solo"));
}

INSTANTIATE_TEST_SUITE_P(cvpm, cvpmUnusableCachedArchive, testing::ValuesIn(unusableCacheCases),
                         [](const testing::TestParamInfo<UnusableCacheCase>& row) { return row.param.name; });

TEST_F(cvpmCache, LocalArchiveThatCannotBeInspectedIsKept)
{
    const fs::path config = work / "config";
    // The test starts no server for this address. The package is given as a file.
    writePkgYml(config, database, "http://127.0.0.1:1", cache.string());
    packArchive({"local", "1.0", {}, {{"usr/share/local", incompressible(20000)}}}, work / "whole.tar.bz2");
    const std::string whole = readFile(work / "whole.tar.bz2");
    // Keeps the first half of a sound archive, the same damage as in the Truncated row for cached
    // archives.
    writeFile(work / "local.tar.bz2", whole.substr(0, whole.size() / 2));

    const CvpmRun run = runCvpm(args(config, work / "root", {"install", "--file", "local.tar.bz2"}), inWork());
    EXPECT_EQ(run.exitCode, 1);
    // The command names the file relative to the working directory, while the message gives its
    // full path.
    EXPECT_TRUE(contains(run.err, "\nFAILED: Failed to inspect package '" + (work / "local.tar.bz2").string() +
                                      "': bzip2: Compressed file ends unexpectedly;\n"))
        << run.err;
    // The file belongs to the user and not to the cache, so damage that costs a cached archive its
    // place must leave this one alone.
    EXPECT_FALSE(contains(run.err, "Removed")) << run.err;
    EXPECT_TRUE(readFile(work / "local.tar.bz2") == whole.substr(0, whole.size() / 2));
}

// A fault of this machine for one run; the cached archive itself is sound.
struct MachineFaultCase {
    const char* name;
    // Set for the row that mounts a file system. The others work for any user.
    bool needsRoot;
    // Changes the options of one run and adds files under dir. It must leave the cached archive
    // alone, since the test compares that afterwards.
    std::function<void(const fs::path& dir, CvpmOptions& options)> arrange;
    std::string reported; // part of standard error that names the fault
};

void PrintTo(const MachineFaultCase& row, std::ostream* out)
{
    *out << row.name;
}

// A directory of programs that the run finds first, or only, through PATH.
fs::path programsDir(const fs::path& dir)
{
    // Accepts a directory that already exists, so a row may call this more than once.
    fs::create_directories(dir / "bin");
    return dir / "bin";
}

// Each row breaks a different step: finding the temporary directory, writing the unpacked files,
// starting tar, tar starting its decompressor, and tar running to its end. The reported text shows
// that the run failed at the intended step and not at an earlier one.
const MachineFaultCase machineFaultCases[] = {
    {"TemporaryDirectoryMissing", false,
     [](const fs::path& dir, CvpmOptions& options) { options.environment["TMPDIR"] = (dir / "absent").string(); },
     "\nFAILED: filesystem error: temp_directory_path: No such file or directory\n"},
    {"TemporaryFileSystemFull", true,
     [](const fs::path& dir, CvpmOptions& options) {
         const std::string small = (dir / "small").string();
         fs::create_directories(small);
         options.environment["TMPDIR"] = small;
         // A file system of the run's own, with room for the inspection's directory and
         // the command's log files but not for the archive's files.
         options.prepare = [small] {
             // The order matters. The new namespace comes first, then the whole mount tree is made
             // private so that the next mount does not spread back to the host, then the small
             // file system is mounted. If a step fails the rest are skipped and the result is
             // false. The mount goes away with the last process in the namespace, so nothing
             // unmounts it. The path is captured by value because arrange has returned by the time
             // this is called.
             return ::unshare(CLONE_NEWNS) == 0 &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") == 0;
         };
     },
     "': tar: ./files/usr/share/solo: "},
    {"TarNotOnPath", false,
     [](const fs::path& dir, CvpmOptions& options) { options.environment["PATH"] = programsDir(dir).string(); },
     ": /bin/bash: line 1: tar: command not found\n"},
    {"DecompressorNotOnPath", false,
     [](const fs::path& dir, CvpmOptions& options) {
         // The link is the only program on PATH, so tar starts but cannot find a decompressor.
         fs::create_symlink("/usr/bin/tar", programsDir(dir) / "tar");
         options.environment["PATH"] = programsDir(dir).string();
     },
     ": Cannot exec: No such file or directory\n"},
    {"TarKilledBySignal", false,
     [](const fs::path& dir, CvpmOptions& options) {
         // The script kills its own shell, since $$ is that shell's process id. The mode makes it
         // executable.
         writeFile(programsDir(dir) / "tar", "#!/bin/sh\nkill -KILL $$\n", 0755);
         // The stub's directory comes first, so it hides the real tar while other programs are
         // still found.
         options.environment["PATH"] = programsDir(dir).string() + ":" + std::getenv("PATH");
     },
     "\nFAILED: Process killed by signal: 9\n"},
};

class cvpmCacheMachineFault : public cvpmCache, public testing::WithParamInterface<MachineFaultCase> {};

// The run fails, but the archive stays as it was downloaded, and the next run that
// can read it installs it without downloading it again.
TEST_P(cvpmCacheMachineFault, LeavesTheCachedArchiveInPlace)
{
    if (GetParam().needsRoot && !Corvane::Test::runningAsRoot()) {
        GTEST_SKIP() << "needs root to mount a small file system";
    }
    // More than the small file system holds, in a small archive.
    const std::string content(1 << 20, '\0');
    const fs::path served = publish(repo.path(), {"solo", "1.0", {}, {{"usr/share/solo", content}}});
    const HttpServer python(HttpServer::Kind::Python, repo.path());
    const fs::path config = work / "config";
    writePkgYml(config, database, python.url(), cache.string());
    const fs::path cached = cache / "linux/solo/1.0/solo-1.0-x64.cvpm.tar.bz2";
    const std::string whole = readFile(served);
    // Plants the sound archive directly, so both runs below start from a cached file with known
    // content.
    writeFile(cached, whole);

    // The fault lives in this options object. The later run gets a new one from inWork and is free
    // of it.
    CvpmOptions faulty = inWork();
    GetParam().arrange(work.path(), faulty);
    const CvpmRun failed = runCvpm(args(config, work / "root", {"install", "solo"}), faulty);
    EXPECT_EQ(failed.exitCode, 1) << failed.err;
    EXPECT_TRUE(contains(failed.err, GetParam().reported)) << failed.err;
    EXPECT_FALSE(contains(failed.err, "Removed the cached archive")) << failed.err;
    // Stops here if the file is gone, since the comparison and the later run both depend on it.
    ASSERT_TRUE(fs::exists(cached)) << failed.err;
    EXPECT_TRUE(readFile(cached) == whole) << "the cached archive was changed";

    const CvpmRun later = runCvpm(args(config, work / "root", {"install", "solo"}), inWork());
    EXPECT_EQ(later.exitCode, 0) << later.err;
    EXPECT_TRUE(contains(later.err, "Using cached archive for solo (not yet installed).\n")) << later.err;
    // Needed beside the exit code: a run that downloaded the archive again would install the
    // package just as well.
    EXPECT_FALSE(contains(later.err, "Downloading solo")) << later.err;
    EXPECT_TRUE(readFile(work / "root/usr/share/solo") == content);
}

INSTANTIATE_TEST_SUITE_P(cvpm, cvpmCacheMachineFault, testing::ValuesIn(machineFaultCases),
                         [](const testing::TestParamInfo<MachineFaultCase>& row) { return row.param.name; });

struct InspectionReasonCase {
    const char* name;
    // Left empty by the missing file row, so test it before calling.
    std::function<void(const fs::path& archive)> make; // none: the file is missing
    std::function<std::string(const fs::path& archive)> reason; // the first line tar or bzip2 wrote
};

void PrintTo(const InspectionReasonCase& row, std::ostream* out)
{
    *out << row.name;
}

// The expected reason comes from whichever program complains first: bzip2 for damaged data, tar
// for a file it cannot open. Only the missing file's reason contains the archive's path.
const InspectionReasonCase inspectionReasonCases[] = {
    {"TruncatedArchive",
     [](const fs::path& archive) {
         packArchive({"local", "1.0", {}, {{"usr/share/local", incompressible(20000)}}}, archive);
         const std::string whole = readFile(archive);
         writeFile(archive, whole.substr(0, whole.size() / 2));
     },
     [](const fs::path&) { return std::string("bzip2: Compressed file ends unexpectedly;"); }},
    {"NotBzip2", [](const fs::path& archive) { writeFile(archive, incompressible(20000)); },
     [](const fs::path&) { return std::string("bzip2: (stdin) is not a bzip2 file."); }},
    {"MissingFile", nullptr,
     [](const fs::path& archive) { return "tar: " + archive.string() + ": Cannot open: No such file or directory"; }},
};

class cvpmInspectionReason : public cvpmCache, public testing::WithParamInterface<InspectionReasonCase> {};

// The reason is on the FAILED line, on the Error line and in the operation log; tar's
// and bzip2's own lines reach neither the terminal nor the log.
TEST_P(cvpmInspectionReason, IsTheFirstComplaintOfTarOrItsDecompressor)
{
    const fs::path archive = work / "local.tar.bz2";
    // Calling an empty std::function throws std::bad_function_call, so the row without a maker
    // skips this step.
    if (GetParam().make) {
        GetParam().make(archive);
    }
    const fs::path config = work / "config";
    writePkgYml(config, database, "http://127.0.0.1:1", cache.string());

    const CvpmRun run = runCvpm(args(config, work / "root", {"install", "--file", "local.tar.bz2"}), inWork());
    const std::string message = "Failed to inspect package '" + archive.string() + "': " + GetParam().reason(archive);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    const fs::path log = operationLogPath(run.err);
    // The log is read further down, so the test cannot go on without its path.
    ASSERT_FALSE(log.empty()) << run.err;
    // Drops the first line, which holds the log's path. Without any newline, npos + 1 wraps to 0
    // and the whole text is kept.
    const std::string afterLogLine = run.err.substr(run.err.find('\n') + 1);
    // Full equality, unlike the partial matches elsewhere, so a stray line from tar or bzip2 fails
    // the test.
    EXPECT_EQ(afterLogLine, "Resolving requested package and dependencies...\nFAILED: " + message + "\n" + laterLine +
                                "Error: " + message + "\n" + helpLine);
    const std::string logged = readFile(log);
    EXPECT_TRUE(contains(logged, "\nFAILED: " + message + "\n")) << logged;
    // These words are from the line tar prints as it gives up, so their absence shows that its raw
    // output stayed out of the log.
    EXPECT_FALSE(contains(logged, "Error is not recoverable")) << logged;
}

INSTANTIATE_TEST_SUITE_P(cvpm, cvpmInspectionReason, testing::ValuesIn(inspectionReasonCases),
                         [](const testing::TestParamInfo<InspectionReasonCase>& row) { return row.param.name; });

struct MetadataKindCase {
    const char* name;
    // Receives a path where nothing exists yet and must create the odd package.yml there.
    std::function<void(const fs::path& metadata)> make;
    // Follows the quoted path in the message and runs to the end of the line.
    std::string complaint;
};

void PrintTo(const MetadataKindCase& row, std::ostream* out)
{
    *out << row.name;
}

// Opening a FIFO for reading blocks until a writer appears, so that row would hang a program that
// opened the file before checking its kind. The link row points to valid metadata, so only a check
// of the link itself can reject it.
const MetadataKindCase metadataKindCases[] = {
    {"Fifo", [](const fs::path& metadata) { ASSERT_EQ(::mkfifo(metadata.c_str(), 0644), 0); }, "is not a regular file"},
    {"Directory", [](const fs::path& metadata) { fs::create_directory(metadata); }, "is not a regular file"},
    {"LinkToAGoodFile",
     [](const fs::path& metadata) {
         writeFile(metadata.parent_path() / "real.yml", Corvane::Test::packageYaml("linked", "1.0"));
         // The target is relative and sits beside the link, so the link still resolves after the
         // tree is unpacked in another directory.
         fs::create_symlink("real.yml", metadata);
     },
     "is a symbolic link, not a regular file"},
};

class cvpmMetadataKind : public cvpmCache, public testing::WithParamInterface<MetadataKindCase> {};

// Inspection fails at once instead of waiting on the file; the run ends by itself.
TEST_P(cvpmMetadataKind, FailsTheInspectionAtOnce)
{
    const ScratchDir staging("cvpm-metadata-kind-");
    GetParam().make(staging / "package.yml");
    writeFile(staging / "files/usr/share/x", "x");
    Corvane::Test::packDirectory(staging.path(), work / "odd.tar.bz2");
    const fs::path config = work / "config";
    writePkgYml(config, database, "http://127.0.0.1:1", cache.string());

    Process run(cvpmProcessOptions(args(config, work / "root", {"install", "--file", "odd.tar.bz2"}), inWork()));
    // A run stuck on the FIFO would not end by itself, hence the time limit passed to wait.
    const CvpmRun result = cvpmRunOf(run.wait(2min));
    EXPECT_EQ(result.exitCode, 1) << result.err;
    // The message is matched in two pieces, which leaves out the directory that stands between
    // them.
    EXPECT_TRUE(contains(result.err, "\nFAILED: The package's metadata file '")) << result.err;
    EXPECT_TRUE(contains(result.err, "/package.yml' " + GetParam().complaint + "\n")) << result.err;
    // The archive holds files/usr/share/x, which an install would have placed below usr in the
    // prefix.
    EXPECT_FALSE(fs::exists(work / "root/usr"));
}

INSTANTIATE_TEST_SUITE_P(cvpm, cvpmMetadataKind, testing::ValuesIn(metadataKindCases),
                         [](const testing::TestParamInfo<MetadataKindCase>& row) { return row.param.name; });

} // namespace
