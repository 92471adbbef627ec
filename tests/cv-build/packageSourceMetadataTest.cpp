// A package.yml in the package sources that is a link: a link to a regular file stands
// for that file, wherever cv-build reads one (the search, the package of the working
// directory, a dependency's source directory). Whatever else stands at that name, also
// through a link, is refused at once and never waited on.
#include "tests/cv-build/cvBuildTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace Corvane::Test;
using namespace Corvane::Test::CvBuild;
using namespace std::chrono_literals;

namespace {

using Corvane::Test::CvBuild::PrintTo;

class CvBuildLinkedMetadata : public ChrootBuildTest {};

TEST_F(CvBuildLinkedMetadata, LinkToARegularFileIsFoundAndBuilt)
{
    writePackageSource(sources("os/base/lib"), packageYaml("lib", "1.0"),
                       "#!/bin/bash\nset -e\nmkdir -p \"$CVPM_PACKAGE_BUILD_DIST_DIR/usr/share/lib\"\n"
                       "echo from-lib > \"$CVPM_PACKAGE_BUILD_DIST_DIR/usr/share/lib/f\"\n");
    writePackageSource(sources("os/base/app"), packageYaml("app", "2.0", {"lib"}),
                       "#!/bin/bash\nset -e\ntest -f /usr/share/lib/f\n");
    // The descriptions live elsewhere; app's link is relative, lib's absolute.
    fs::create_directories(dir / "metadata");
    fs::rename(sources("os/base/app/package.yml"), dir / "metadata/app.yml");
    fs::create_symlink("../../../../metadata/app.yml", sources("os/base/app/package.yml"));
    fs::rename(sources("os/base/lib/package.yml"), dir / "metadata/lib.yml");
    fs::create_symlink(dir / "metadata/lib.yml", sources("os/base/lib/package.yml"));

    // app is listed first, so lib is built as its dependency.
    const ProcessResult run = runCvBuild(dir.path(), {"-c", configDir().string(), "--build-all"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "Build report [R1]: 2 package(s) will be built\n")) << run.err;
    ASSERT_TRUE(contains(run.err, "Installed lib 1.0\n")) << run.err;
    EXPECT_LT(run.err.find("Installed lib 1.0\n"), run.err.find("Installed app 2.0\n")) << run.err;

    // Each archive holds the description itself, as a regular file.
    for (const auto& [name, version] : {std::pair{"lib", "1.0"}, std::pair{"app", "2.0"}}) {
        const fs::path archive = repoArchive("base", name, version);
        ASSERT_TRUE(fs::is_regular_file(archive)) << name;
        const auto listing = runCommand("tar -tvjf " + quote(archive.string()) + " ./package.yml");
        EXPECT_EQ(listing.output.substr(0, 1), "-") << listing.output;
        const auto content = runCommand("tar -xOjf " + quote(archive.string()) + " ./package.yml");
        EXPECT_EQ(content.output, readFile(dir / "metadata" / (std::string(name) + ".yml")));
    }
    EXPECT_TRUE(fs::is_symlink(sources("os/base/app/package.yml"))) << "the sources are left as they were";
}

// With stand-in scripts: a package.yml that is no regular file ends the run before
// anything is built.
struct KindCase {
    std::string name;
    std::vector<std::string> arguments; // after "-c <config>"
    std::string workingDir;             // relative to the scratch directory
    // Makes the package sources; gets the scratch directory.
    std::function<void(const fs::path& dir)> make;
    std::string error; // the reported message; empty for success
    std::vector<std::string> errorLines = {};
};

void fifoAt(const fs::path& path)
{
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

void packageAt(const fs::path& directory, const std::string& yml)
{
    writePackageSource(directory, yml, "#!/bin/bash\nexit 0\n");
}

// A package source directory whose package.yml is replaced by a link to `target`.
void linkedPackageAt(const fs::path& directory, const fs::path& target)
{
    packageAt(directory, packageYaml("app", "1.0"));
    fs::remove(directory / "package.yml");
    fs::create_symlink(target, directory / "package.yml");
}

const std::string notRegular = "The package's metadata file 'package.yml' is not a regular file";

class CvBuildMetadataKind : public testing::TestWithParam<KindCase> {};

TEST_P(CvBuildMetadataKind, IsRefusedAtOnce)
{
    const KindCase& c = GetParam();
    const ScratchDir dir("cvbuild-metadata-kind-");
    const StandInScripts scripts(dir / "share");
    ConfigFiles::below(dir.path(), scripts.shareDir).write(dir / "config");
    fs::create_directories(dir / "sources");
    c.make(dir.path());

    std::vector<std::string> arguments = {"-c", (dir / "config").string()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // A reader that waited on a FIFO would hold the run until this wait gives up.
    const ProcessResult run = runProcess(cvBuildOptions(dir / c.workingDir, arguments), 60s);
    ASSERT_FALSE(run.timedOut) << run.err;

    const std::string work = (dir / "build-fs").string();
    EXPECT_EQ(scripts.calls(), (std::vector<std::string>{"prepare-build-fs [" + (dir / "template").string() + "] [" +
                                                             work + "]",
                                                         "mount-build-chroot [" + work + "]",
                                                         "umount-build-chroot [" + work + "]",
                                                         "clean-build-fs [" + work + "]"}));
    if (c.error.empty()) {
        EXPECT_EQ(run.exitCode, 0) << run.err;
    } else {
        EXPECT_EQ(run.exitCode, 1);
        std::string expected = c.error;
        if (const auto at = expected.find("{sources}"); at != std::string::npos) {
            expected.replace(at, 9, (dir / "sources").string());
        }
        EXPECT_TRUE(run.err.ends_with("\nError: " + expected + "\nUse --help for help.\n")) << run.err;
    }
    for (const auto& line : c.errorLines) {
        EXPECT_TRUE(contains(run.err, line)) << "missing: " << line << "\n" << run.err;
    }
    EXPECT_FALSE(contains(run.err, "building...")) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CvBuildMetadataKind,
    testing::Values(
        KindCase{"Fifo", {}, "sources/os/base/app",
                 [](const fs::path& dir) {
                     packageAt(dir / "sources/os/base/app", packageYaml("app", "1.0"));
                     fs::remove(dir / "sources/os/base/app/package.yml");
                     fifoAt(dir / "sources/os/base/app/package.yml");
                 },
                 notRegular},
        KindCase{"LinkToAFifo", {}, "sources/os/base/app",
                 [](const fs::path& dir) {
                     fifoAt(dir / "elsewhere/fifo");
                     linkedPackageAt(dir / "sources/os/base/app", dir / "elsewhere/fifo");
                 },
                 notRegular},
        KindCase{"LinkToADirectory", {}, "sources/os/base/app",
                 [](const fs::path& dir) {
                     fs::create_directories(dir / "elsewhere/directory");
                     linkedPackageAt(dir / "sources/os/base/app", "../../../../elsewhere/directory");
                 },
                 notRegular},
        KindCase{"LinkToADevice", {}, "sources/os/base/app",
                 [](const fs::path& dir) { linkedPackageAt(dir / "sources/os/base/app", "/dev/null"); }, notRegular},
        KindCase{"DanglingLink", {}, "sources/os/base/app",
                 [](const fs::path& dir) { linkedPackageAt(dir / "sources/os/base/app", "missing.yml"); },
                 "bad file: package.yml"},
        KindCase{"DependencyLinkToAFifo", {}, "sources/os/base/app",
                 [](const fs::path& dir) {
                     packageAt(dir / "sources/os/base/app", packageYaml("app", "1.0", {"lib"}));
                     fifoAt(dir / "elsewhere/fifo");
                     packageAt(dir / "sources/os/base/lib", packageYaml("lib", "1.0"));
                     fs::remove(dir / "sources/os/base/lib/package.yml");
                     fs::create_symlink(dir / "elsewhere/fifo", dir / "sources/os/base/lib/package.yml");
                 },
                 "The package's metadata file '{sources}/os/base/lib/package.yml' is not a regular file"},
        // The search takes only what is, or leads to, a regular file: nothing is listed.
        KindCase{"SearchPassesOverALinkToAFifo", {"--build-all"}, "",
                 [](const fs::path& dir) {
                     fifoAt(dir / "elsewhere/fifo");
                     linkedPackageAt(dir / "sources/os/base/app", dir / "elsewhere/fifo");
                 },
                 "",
                 {"Build report [R1]: 0 package(s) will be built\n"}}),
    RowName());

} // namespace
