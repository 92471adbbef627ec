// The archive cache shared by runs into different prefixes, cached archives that cannot
// be used, the reason a failed inspection gives, and archives whose package.yml is not
// a regular file, all through the cvpm program.
#include "tests/common/httpServer.h"
#include "tests/common/process.h"
#include "tests/common/testSupport.h"
#include "tests/cvpm/cvpmTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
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
    std::uint32_t state = 12345;
    for (char& c : text) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return text;
}

std::vector<std::string> entriesOf(const fs::path& directory)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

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
    CvpmOptions inWork(const std::string& input = "") const
    {
        CvpmOptions options;
        options.input = input;
        options.workingDir = work.path();
        return options;
    }

    std::vector<std::string> args(const fs::path& config, const fs::path& prefix, std::vector<std::string> words) const
    {
        words.insert(words.begin(), {"--config", config.string(), "--prefix", prefix.string()});
        return words;
    }

    ScratchDir repo{"cvpm-cache-repo-"};
    ScratchDir work{"cvpm-cache-test-"};
    fs::path cache = work / "cache";
};

// The first run downloads slowly; the second starts once the first has written most of
// its file, stalls and is interrupted after the first has ended. Each writes a file of
// its own, so the first's archive arrives whole and the second leaves nothing behind.
TEST_F(cvpmCache, TwoRunsDownloadingTheSameArchiveLeaveItWhole)
{
    const fs::path served = publish(repo.path(), {"big", "1.0", {}, {{"usr/share/big", incompressible(120000)}}});
    const std::string relative = "linux/big/1.0/big-1.0-x64.cvpm.tar.bz2";
    const HttpServer fault(std::vector<std::string>{"/usr/bin/python3", dataDir() + "/faultServer.py", "{port}",
                                                    repo.path().string()});
    const fs::path slow = work / "slow";
    const fs::path stalling = work / "stalling";
    writePkgYml(slow, database, fault.url() + "/crawl", cache.string());
    writePkgYml(stalling, database, fault.url() + "/stall", cache.string());
    const auto archiveSize = fs::file_size(served);
    const fs::path versionDir = cache / "linux/big/1.0";

    Process first(cvpmProcessOptions(args(slow, work / "first", {"install", "big"}), inWork()));
    ASSERT_TRUE(first.waitUntil([&] { return largestFileIn(versionDir) * 10 >= archiveSize * 4; }))
        << first.err();
    Process second(cvpmProcessOptions(args(stalling, work / "second", {"install", "big"}), inWork()));
    ASSERT_TRUE(second.waitUntil([&] { return contains(fault.log(), "stalled /stall/" + relative); }))
        << second.err();

    const CvpmRun firstRun = cvpmRunOf(first.wait());
    EXPECT_EQ(firstRun.exitCode, 0) << firstRun.err;
    second.signal(SIGINT);
    const CvpmRun secondRun = cvpmRunOf(second.wait());
    EXPECT_EQ(secondRun.exitCode, 1) << secondRun.err;
    EXPECT_TRUE(contains(secondRun.err, "Interrupted by SIGINT")) << secondRun.err;

    EXPECT_TRUE(readFile(cache / relative) == readFile(served)) << "the cached archive differs from the server's";
    EXPECT_EQ(entriesOf(versionDir), std::vector<std::string>{"big-1.0-x64.cvpm.tar.bz2"});

    const CvpmRun third = runCvpm(args(slow, work / "second", {"install", "big"}), inWork());
    EXPECT_EQ(third.exitCode, 0) << third.err;
    EXPECT_TRUE(contains(third.err, "Using cached archive for big (not yet installed).\n")) << third.err;
    EXPECT_TRUE(readFile(work / "second/usr/share/big") == incompressible(120000));
}

TEST_F(cvpmCache, TruncatedCachedArchiveFailsOnceAndIsDownloadedAgain)
{
    const fs::path served = publish(repo.path(), {"solo", "1.0", {}, {{"usr/share/solo", incompressible(20000)}}});
    const HttpServer python(HttpServer::Kind::Python, repo.path());
    const fs::path config = work / "config";
    writePkgYml(config, database, python.url(), cache.string());
    const fs::path cached = cache / "linux/solo/1.0/solo-1.0-x64.cvpm.tar.bz2";
    const std::string whole = readFile(served);
    writeFile(cached, whole.substr(0, whole.size() / 2));

    const CvpmRun failed = runCvpm(args(config, work / "root", {"install", "solo"}), inWork());
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_TRUE(contains(failed.err, "Using cached archive for solo (not yet installed).\n"
                                     "Removed the cached archive '" + cached.string() + "': it could not be used\n"
                                     "FAILED: Failed to inspect package '" + cached.string() +
                                     "': bzip2: Compressed file ends unexpectedly;\n"))
        << failed.err;
    EXPECT_FALSE(fs::exists(cached));

    const CvpmRun again = runCvpm(args(config, work / "root", {"install", "solo"}), inWork());
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(contains(again.err, "Downloading solo...\n")) << again.err;
    EXPECT_TRUE(readFile(cached) == whole);
    EXPECT_TRUE(fs::exists(work / "root/usr/share/solo"));
}

TEST_F(cvpmCache, LocalArchiveThatCannotBeInspectedIsKept)
{
    const fs::path config = work / "config";
    writePkgYml(config, database, "http://127.0.0.1:1", cache.string());
    packArchive({"local", "1.0", {}, {{"usr/share/local", incompressible(20000)}}}, work / "whole.tar.bz2");
    const std::string whole = readFile(work / "whole.tar.bz2");
    writeFile(work / "local.tar.bz2", whole.substr(0, whole.size() / 2));

    const CvpmRun run = runCvpm(args(config, work / "root", {"install", "--file", "local.tar.bz2"}), inWork());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(contains(run.err, "\nFAILED: Failed to inspect package '" + (work / "local.tar.bz2").string() +
                                      "': bzip2: Compressed file ends unexpectedly;\n"))
        << run.err;
    EXPECT_FALSE(contains(run.err, "Removed")) << run.err;
    EXPECT_TRUE(readFile(work / "local.tar.bz2") == whole.substr(0, whole.size() / 2));
}

struct InspectionReasonCase {
    const char* name;
    std::function<void(const fs::path& archive)> make; // none: the file is missing
    std::function<std::string(const fs::path& archive)> reason; // the first line tar or bzip2 wrote
};

void PrintTo(const InspectionReasonCase& row, std::ostream* out)
{
    *out << row.name;
}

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
    ASSERT_FALSE(log.empty()) << run.err;
    const std::string afterLogLine = run.err.substr(run.err.find('\n') + 1);
    EXPECT_EQ(afterLogLine, "Resolving requested package and dependencies...\nFAILED: " + message + "\n" + laterLine +
                                "Error: " + message + "\n" + helpLine);
    const std::string logged = readFile(log);
    EXPECT_TRUE(contains(logged, "\nFAILED: " + message + "\n")) << logged;
    EXPECT_FALSE(contains(logged, "Error is not recoverable")) << logged;
}

INSTANTIATE_TEST_SUITE_P(cvpm, cvpmInspectionReason, testing::ValuesIn(inspectionReasonCases),
                         [](const testing::TestParamInfo<InspectionReasonCase>& row) { return row.param.name; });

struct MetadataKindCase {
    const char* name;
    std::function<void(const fs::path& metadata)> make;
    std::string complaint;
};

void PrintTo(const MetadataKindCase& row, std::ostream* out)
{
    *out << row.name;
}

const MetadataKindCase metadataKindCases[] = {
    {"Fifo", [](const fs::path& metadata) { ASSERT_EQ(::mkfifo(metadata.c_str(), 0644), 0); }, "is not a regular file"},
    {"Directory", [](const fs::path& metadata) { fs::create_directory(metadata); }, "is not a regular file"},
    {"LinkToAGoodFile",
     [](const fs::path& metadata) {
         writeFile(metadata.parent_path() / "real.yml", Corvane::Test::packageYaml("linked", "1.0"));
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
    const CvpmRun result = cvpmRunOf(run.wait(2min));
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(contains(result.err, "\nFAILED: The package's metadata file '")) << result.err;
    EXPECT_TRUE(contains(result.err, "/package.yml' " + GetParam().complaint + "\n")) << result.err;
    EXPECT_FALSE(fs::exists(work / "root/usr"));
}

INSTANTIATE_TEST_SUITE_P(cvpm, cvpmMetadataKind, testing::ValuesIn(metadataKindCases),
                         [](const testing::TestParamInfo<MetadataKindCase>& row) { return row.param.name; });

} // namespace
