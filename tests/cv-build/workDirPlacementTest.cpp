// Preparing and cleaning the build filesystem remove its whole directory: cv-build
// refuses a workDir that would take the package sources, the repository, the template
// or the configuration with it, before any script runs. Real scripts, so that a
// refusal that regressed shows as the deletion it causes.
#include "tests/cv-build/cvBuildTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Corvane::Test;
using namespace Corvane::Test::CvBuild;

namespace {

using Corvane::Test::CvBuild::PrintTo;

struct PlacementCase {
    std::string name;
    std::function<void(const fs::path& dir, ConfigFiles& files, fs::path& configDir)> place;
    std::string refusedAs; // the field named in the refusal; empty when the workDir is accepted
};

class CvBuildWorkDirPlacement : public testing::TestWithParam<PlacementCase> {};

TEST_P(CvBuildWorkDirPlacement, IsCheckedBeforeAnythingRuns)
{
    if (!runningAsRoot()) {
        GTEST_SKIP() << "the build filesystem scripts mount";
    }
    const auto& c = GetParam();
    ScratchDir dir("cvbuild-workdir-");
    ConfigFiles files = ConfigFiles::below(dir.path(), projectShareDir());
    fs::path configDir = dir / "config";
    c.place(dir.path(), files, configDir);
    files.write(configDir);
    // Every directory at stake holds a file that must survive.
    std::vector<fs::path> kept;
    for (const fs::path& directory : {fs::path(files.packageSources), fs::path(files.packageRepo),
                                      fs::path(files.templatePath), configDir}) {
        writeFile(directory / "keep-me", "kept\n");
        kept.push_back(directory / "keep-me");
    }

    const ProcessResult run = runCvBuild(dir.path(), {"-c", configDir.string(), "--build-all"});
    detachMountsBelow(dir.path());

    for (const auto& file : kept) {
        EXPECT_TRUE(fs::exists(file)) << file << " was removed\n" << run.err;
    }
    if (c.refusedAs.empty()) {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(contains(run.err, "Build report [R1]: 0 package(s) will be built\n")) << run.err;
        return;
    }
    const std::string other = c.refusedAs == "packageSources" ? files.packageSources
                              : c.refusedAs == "packageRepo"  ? files.packageRepo
                              : c.refusedAs == "template"     ? files.templatePath
                                                              : configDir.string();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Error: E1: workDir '" + files.workDir + "' must not equal, contain or lie inside " + c.refusedAs +
                           " '" + other + "'\nUse --help for help.\n");
    EXPECT_EQ(mountsBelow(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CvBuildWorkDirPlacement,
    testing::Values(
        PlacementCase{"EqualsThePackageSources",
                      [](const fs::path& dir, ConfigFiles& f, fs::path&) { f.workDir = (dir / "sources").string(); },
                      "packageSources"},
        PlacementCase{"HoldsTheSourcesAndTheRepository",
                      [](const fs::path& dir, ConfigFiles& f, fs::path&) {
                          f.workDir = (dir / "area").string();
                          f.packageSources = (dir / "area/sources").string();
                          f.packageRepo = (dir / "area/repo").string();
                      },
                      "packageSources"},
        PlacementCase{"LiesInsideTheRepository",
                      [](const fs::path& dir, ConfigFiles& f, fs::path&) { f.workDir = (dir / "repo/build-fs").string(); },
                      "packageRepo"},
        PlacementCase{"EqualsTheTemplate",
                      [](const fs::path& dir, ConfigFiles& f, fs::path&) { f.workDir = (dir / "template").string(); }, "template"},
        PlacementCase{"HoldsTheConfigurationDirectory",
                      [](const fs::path& dir, ConfigFiles& f, fs::path& configDir) {
                          f.workDir = (dir / "area").string();
                          configDir = dir / "area/config";
                      },
                      "the configuration directory"},
        PlacementCase{"WrittenWithDotsAndASlash",
                      [](const fs::path& dir, ConfigFiles& f, fs::path&) { f.workDir = (dir / "repo/../sources/").string(); },
                      "packageSources"},
        PlacementCase{"ALinkToThePackageSources",
                      [](const fs::path& dir, ConfigFiles& f, fs::path&) {
                          fs::create_directories(dir / "sources");
                          fs::create_directory_symlink(dir / "sources", dir / "link");
                          f.workDir = (dir / "link").string();
                      },
                      "packageSources"},
        PlacementCase{"RepositoryReachedThroughALink",
                      [](const fs::path& dir, ConfigFiles& f, fs::path&) {
                          fs::create_directories(dir / "build-fs");
                          fs::create_directory_symlink(dir / "build-fs", dir / "link");
                          f.packageRepo = (dir / "link/repo").string();
                      },
                      "packageRepo"},
        PlacementCase{"BesideThemWithACommonPrefix",
                      [](const fs::path& dir, ConfigFiles& f, fs::path&) { f.workDir = (dir / "sources-fs").string(); }, ""}),
    RowName());

} // namespace
