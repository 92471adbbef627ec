// Real chroot builds around what the build leaves in its tree and in the package
// source directories: a kept "dist", links made by build.sh, the build database's
// place and the archive's way into the repository.
#include "tests/cv-build/cvBuildTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Corvane::Test;
using namespace Corvane::Test::CvBuild;

namespace {

using Corvane::Test::CvBuild::PrintTo;

class CvBuildTree : public ChrootBuildTest {};

const std::string installsOneFile = "#!/bin/bash\nset -e\nmkdir -p \"$CVPM_PACKAGE_BUILD_DIST_DIR/usr/share/tool\"\n"
                                    "echo built > \"$CVPM_PACKAGE_BUILD_DIST_DIR/usr/share/tool/file\"\n";

// A kept "dist" holds a copy of package.yml: it is the package's output, not another
// package, and the next full build finds the same packages as the first.
TEST_F(CvBuildTree, KeptDistIsNoPackageSourceForTheNextBuildAll)
{
    writePackageSource(sources("os/base/tool"), packageYaml("tool", "1.0"), installsOneFile);

    const ProcessResult first = runCvBuild(dir.path(), {"-c", configDir().string(), "--build-all", "--keep-dist"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_TRUE(fs::is_regular_file(sources("os/base/tool/dist/package.yml")));
    EXPECT_TRUE(contains(first.err, "Build report [R1]: 1 package(s) will be built\n")) << first.err;

    const ProcessResult second = runCvBuild(dir.path(), {"-c", configDir().string(), "--build-all"});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_TRUE(contains(second.err, "Build report [R1]: 1 package(s) will be built\n")) << second.err;
    EXPECT_TRUE(fs::is_regular_file(repoArchive("base", "tool", "1.0")));
    EXPECT_FALSE(fs::exists(sources("os/base/tool/dist")));
}

// The build database lives inside the build filesystem: a relative path names the same
// place as the absolute one, wherever cv-build was started.
TEST_F(CvBuildTree, RelativeBuildDatabasePathIsInsideTheBuildFs)
{
    files.pkgDatabasePath = "var/lib/cvpm/packages.db";
    files.write(configDir());
    writePackageSource(sources("os/base/tool"), packageYaml("tool", "1.0"), installsOneFile);

    const ProcessResult build = runCvBuild(sources("os/base/tool"), {"-c", configDir().string(), "--keep-build-fs"});
    ASSERT_EQ(build.exitCode, 0) << build.err;
    EXPECT_TRUE(fs::is_regular_file(workDir() / "var/lib/cvpm/packages.db"));
    EXPECT_FALSE(fs::exists(sources("os/base/tool/var"))) << "no database in the package source";

    const ProcessResult again =
        runCvBuild(dir.path(), {"-c", configDir().string(), "--build-all", "--existing-build-fs", "--keep-build-fs"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(contains(again.err, "Build report [R1]: 0 package(s) will be built\n")) << again.err;
    EXPECT_FALSE(fs::exists(dir / "var"));
}

// build.sh runs as root in the chroot and may leave links anywhere in its tree; an
// absolute one names a host path once the builder, outside the chroot, follows it.
struct LeftLinkCase {
    std::string name;
    std::string buildSh; // "{host}" stands for the host directory the link names
    std::string link;    // the link's path the error names, below the scratch directory
};

class CvBuildLeftLink : public CvBuildTree, public testing::WithParamInterface<LeftLinkCase> {};

TEST_P(CvBuildLeftLink, FailsTheRunAndNothingOutsideIsTouched)
{
    const auto& c = GetParam();
    const fs::path host = dir / "host";
    writeFile(host / "package.yml", "precious\n");
    writeFile(host / "dist/secret", "secret\n");
    writeFile(host / "secret", "secret\n");
    std::string buildSh = c.buildSh;
    for (auto at = buildSh.find("{host}"); at != std::string::npos; at = buildSh.find("{host}")) {
        buildSh.replace(at, 6, host.string());
    }
    writePackageSource(sources("os/base/tool"), packageYaml("tool", "1.0"), installsOneFile + buildSh);

    // A second run against the same build filesystem first cleans what the first left.
    for (const char* extra : {"--keep-build-fs", "--existing-build-fs"}) {
        const ProcessResult run = runCvBuild(sources("os/base/tool"), {"-c", configDir().string(), extra});
        EXPECT_EQ(run.exitCode, 1) << extra << "\n" << run.err;
        const std::string error =
            "Error: Refusing to follow the link '" + (dir / c.link).string() + "' that the build left\n";
        EXPECT_TRUE(contains(run.err, error)) << extra << "\n" << error << run.err;
        // Found while packing, or while cleaning up before the next build: the
        // package's failure either way.
        EXPECT_TRUE(contains(run.err, "Build report [R2]: package build failed: tool\n")) << extra << "\n" << run.err;
        EXPECT_EQ(readFile(host / "package.yml"), "precious\n");
        EXPECT_EQ(readFile(host / "dist/secret"), "secret\n");
        EXPECT_EQ(readFile(host / "secret"), "secret\n");
        EXPECT_FALSE(fs::exists(dir / "repo/base/tool")) << "nothing published";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CvBuildLeftLink,
    testing::Values(LeftLinkCase{"PackageYmlBesideTheFiles",
                                 "ln -s {host}/package.yml \"$CVPM_PACKAGE_BUILD_DIST_DIR/../package.yml\"\n",
                                 "sources/os/base/tool/dist/package.yml"},
                    LeftLinkCase{"StagingDirectory", "mv /pkg-build/dist /pkg-build/staged\nln -s {host} /pkg-build/dist\n",
                                 "build-fs/pkg-build/dist"},
                    LeftLinkCase{"BuildHome", "cd /\nmv /pkg-build /pkg-build.moved\nln -s {host} /pkg-build\n",
                                 "build-fs/pkg-build"}),
    RowName());

// A package counts as built only once its archive is in the repository: when the
// publication fails, the build filesystem does not record it, and the next run, with
// the repository mended, builds and publishes it.
TEST_F(CvBuildTree, PackageWhosePublicationFailedIsBuiltByTheNextRun)
{
    writePackageSource(sources("os/base/tool"), packageYaml("tool", "1.0"), installsOneFile);
    // A file stands where the version directory goes.
    const fs::path versionDir = repoArchive("base", "tool", "1.0").parent_path();
    writeFile(versionDir, "in the way\n");

    const ProcessResult failed = runCvBuild(dir.path(), {"-c", configDir().string(), "--build-all", "--keep-build-fs"});
    EXPECT_EQ(failed.exitCode, 1) << failed.err;
    EXPECT_TRUE(contains(failed.err, "Build report [R2]: package build failed: tool\n")) << failed.err;
    EXPECT_FALSE(contains(failed.err, "Installed tool 1.0")) << failed.err;
    EXPECT_EQ(builtVersion("tool"), std::nullopt);

    fs::remove(versionDir);
    const ProcessResult again =
        runCvBuild(dir.path(), {"-c", configDir().string(), "--build-all", "--existing-build-fs"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(contains(again.err, "Build report [R1]: 1 package(s) will be built\n")) << again.err;
    EXPECT_TRUE(fs::is_regular_file(repoArchive("base", "tool", "1.0")));
    EXPECT_EQ(builtVersion("tool"), std::optional<std::string>("1.0"));
    EXPECT_FALSE(fs::exists(sources("os/base/tool/tool-1.0-x64.cvpm.tar.bz2"))) << "published, not left behind";
}

// A build may leave a tree deeper than the number of files a process may have open: the
// next package's preparation removes it all the same.
TEST_F(CvBuildTree, TreeDeeperThanTheOpenFilesLimitIsRemoved)
{
    writePackageSource(sources("os/base/a-deep"), packageYaml("a-deep", "1.0"),
                       "#!/bin/bash\nset -e\ncd /pkg-build/build\n"
                       "levels=$(printf 'd/%.0s' $(seq 1000))\n"
                       "for i in 1 2 3; do mkdir -p \"$levels\"; cd \"$levels\"; done\necho bottom > leaf\n");
    writePackageSource(sources("os/base/b-next"), packageYaml("b-next", "1.0"), "#!/bin/bash\nexit 0\n");
    ProcessOptions options = cvBuildOptions(dir.path(), {"-c", configDir().string(), "--build-all", "--keep-build-fs"});
    options.argv.insert(options.argv.begin(), {"prlimit", "--nofile=1024:1024", "--"});

    const ProcessResult run = runProcess(options);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(contains(run.err, "Build report [R2]")) << run.err;
    EXPECT_TRUE(fs::is_regular_file(repoArchive("base", "a-deep", "1.0")));
    EXPECT_TRUE(fs::is_regular_file(repoArchive("base", "b-next", "1.0")));
    EXPECT_FALSE(fs::exists(workDir() / "pkg-build/build/d")) << "the deep tree is gone";
}

// The archive's data and its new name reach the disk before the build goes on: flushed
// under its hidden name, renamed, then its directory flushed.
TEST_F(CvBuildTree, PublishedArchiveIsFlushedBeforeAndAfterItsRename)
{
    writePackageSource(sources("os/base/tool"), packageYaml("tool", "1.0"), installsOneFile);
    // One trace file per thread: the calls of one thread are never split across lines.
    const fs::path traces = dir / "traces";
    fs::create_directories(traces);
    ProcessOptions options = cvBuildOptions(sources("os/base/tool"), {"-c", configDir().string()});
    options.argv.insert(options.argv.begin(), {"strace", "-ff", "-y", "-qq", "-o", (traces / "trace").string(), "-e",
                                               "trace=fsync,fdatasync,rename,renameat,renameat2"});
    // A sanitized build's leak check stops the process's threads with ptrace, which a
    // process that is traced already cannot do; every other test keeps the check.
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    options.environment["ASAN_OPTIONS"] =
        (sanitizerOptions && *sanitizerOptions ? std::string(sanitizerOptions) + ":" : std::string()) + "detect_leaks=0";
    const ProcessResult run = runProcess(options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const fs::path archive = repoArchive("base", "tool", "1.0");
    ASSERT_TRUE(fs::is_regular_file(archive));

    const std::string versionDir = archive.parent_path().string();
    auto succeeded = [](const std::string& line, const std::string& call, const std::string& argument) {
        return line.find(call) != std::string::npos && contains(line, argument) && line.ends_with("= 0");
    };
    bool published = false;
    for (const auto& trace : fs::directory_iterator(traces)) {
        std::vector<std::string> lines;
        std::ifstream text(trace.path());
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        const auto renamed = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return succeeded(line, "rename", ", \"" + archive.string() + "\"");
        });
        if (renamed == lines.end()) {
            continue;
        }
        published = true;
        EXPECT_TRUE(std::any_of(lines.begin(), renamed, [&](const std::string& line) {
            return succeeded(line, "sync(", "<" + versionDir + "/.tool-1.0-x64.cvpm.tar.bz2.");
        })) << "the archive before its rename\n" << readFile(trace.path());
        EXPECT_TRUE(std::any_of(renamed + 1, lines.end(), [&](const std::string& line) {
            return succeeded(line, "sync(", "<" + versionDir + ">)");
        })) << "its directory after it\n" << readFile(trace.path());
    }
    EXPECT_TRUE(published) << "no trace of the archive's rename";
}

} // namespace
