// Preparing and cleaning the build filesystem remove its whole directory: cv-build
// refuses a workDir that would take the package sources, the repository, the template,
// the share directory or the configuration with it, before any script runs. Real
// scripts, so that a refusal that regressed shows as the deletion it causes.
#include "tests/cv-build/cvBuildTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Corvane::Test;
using namespace Corvane::Test::CvBuild;

namespace {

using Corvane::Test::CvBuild::PrintTo;

// One row of the table: place changes the default layout, and refusedAs gives the expected
// outcome.
struct PlacementCase {
    std::string name;
    // Runs before the configuration is written. It may change the fields of files, create
    // directories or links, and move the configuration directory through the reference.
    std::function<void(const fs::path& dir, ConfigFiles& files, fs::path& configDir)> place;
    std::string refusedAs; // the field named in the refusal; empty when the workDir is accepted
    // The repository does not exist before the run: a link to it cannot resolve yet.
    bool repositoryNotMadeYet = false;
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
    // Must come before files.write, since it may change both the values written and the directory
    // they are written to.
    c.place(dir.path(), files, configDir);
    files.write(configDir);
    // Every directory at stake holds a file that must survive; the project's own share
    // directory is never written to.
    std::vector<fs::path> atStake{files.packageSources, files.templatePath, configDir};
    // Writing keep-me there would create the repository, and the link to it would then resolve.
    if (!c.repositoryNotMadeYet) {
        atStake.emplace_back(files.packageRepo);
    }
    // True only for the case that works on a copy of the share directory.
    if (files.shareDir != projectShareDir().string()) {
        atStake.emplace_back(files.shareDir);
    }
    std::vector<fs::path> kept;
    for (const fs::path& directory : atStake) {
        writeFile(directory / "keep-me", "kept\n");
        kept.push_back(directory / "keep-me");
    }

    const ProcessResult run = runCvBuild(dir.path(), {"-c", configDir.string(), "--build-all"});
    // Done before the checks, so that neither a failed expectation nor the early return for an
    // accepted case leaves a mount behind.
    detachMountsBelow(dir.path());

    // Checked for accepted and refused cases alike; run.err is printed with the file to show what
    // the program did.
    for (const auto& file : kept) {
        EXPECT_TRUE(fs::exists(file)) << file << " was removed\n" << run.err;
    }
    // The accepted case puts workDir at sources-fs next to sources. The text of one path begins
    // with the other, but neither directory contains the other, so a plain prefix comparison would
    // refuse it wrongly. With no package in the sources, the report counts 0.
    if (c.refusedAs.empty()) {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(contains(run.err, "Build report [R1]: 0 package(s) will be built\n")) << run.err;
        return;
    }
    // Picks the path the message must quote beside the field's name. The last branch stands for
    // "the configuration directory", which is no field of files.
    const std::string other = c.refusedAs == "packageSources" ? files.packageSources
                              : c.refusedAs == "packageRepo"  ? files.packageRepo
                              : c.refusedAs == "template"     ? files.templatePath
                              : c.refusedAs == "shareDir"     ? files.shareDir
                                                              : configDir.string();
    EXPECT_EQ(run.exitCode, 1);
    // Both paths are expected as configured, not as resolved: a workDir written as
    // repo/../sources/ appears in the message in just that form.
    EXPECT_EQ(run.err, "Error: E1: workDir '" + files.workDir + "' must not equal, contain or lie inside " + c.refusedAs +
                           " '" + other + "'\nUse --help for help.\n");
    EXPECT_EQ(mountsBelow(dir.path()), std::vector<std::string>{});
    // The run must also stop before it creates the repository.
    if (c.repositoryNotMadeYet) {
        EXPECT_FALSE(fs::exists(files.packageRepo)) << "nothing was prepared there";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CvBuildWorkDirPlacement,
    testing::Values(
        PlacementCase{"EqualsThePackageSources",
                      [](const fs::path& dir, ConfigFiles& f, fs::path&) { f.workDir = (dir / "sources").string(); },
                      "packageSources"},
        PlacementCase{"HoldsTheSourcesAndTheRepository",
                      [](const fs::path& dir, ConfigFiles& f, fs::path&) {
                          // Here workDir contains both the sources and the repository, but the
                          // message names one directory only, and packageSources is the one
                          // expected.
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
                          // The test writes the configuration to the directory set here and passes
                          // it with -c, so area/config lies inside workDir area.
                          f.workDir = (dir / "area").string();
                          configDir = dir / "area/config";
                      },
                      "the configuration directory"},
        PlacementCase{"WrittenWithDotsAndASlash",
                      [](const fs::path& dir, ConfigFiles& f, fs::path&) { f.workDir = (dir / "repo/../sources/").string(); },
                      "packageSources"},
        PlacementCase{"ALinkToThePackageSources",
                      [](const fs::path& dir, ConfigFiles& f, fs::path&) {
                          // The target is made first, so this link resolves at once, unlike the
                          // ones in the cases below.
                          fs::create_directories(dir / "sources");
                          fs::create_directory_symlink(dir / "sources", dir / "link");
                          f.workDir = (dir / "link").string();
                      },
                      "packageSources"},
        PlacementCase{"RepositoryReachedThroughALink",
                      [](const fs::path& dir, ConfigFiles& f, fs::path&) {
                          // workDir keeps its default, build-fs, and the link sits on the
                          // repository's side: link/repo resolves to build-fs/repo, which lies
                          // inside workDir.
                          fs::create_directories(dir / "build-fs");
                          fs::create_directory_symlink(dir / "build-fs", dir / "link");
                          f.packageRepo = (dir / "link/repo").string();
                      },
                      "packageRepo"},
        // The scripts follow a link whose target is not made yet; the check follows it too.
        PlacementCase{"ALinkToTheRepositoryNotMadeYet",
                      [](const fs::path& dir, ConfigFiles& f, fs::path&) {
                          // The repository does not exist, so the link dangles when cv-build
                          // starts. Resolving only existing paths would leave wlink as it is and
                          // miss that it equals the repository.
                          fs::create_directory_symlink(dir / "repo", dir / "wlink");
                          f.workDir = (dir / "wlink").string();
                      },
                      "packageRepo", true},
        PlacementCase{"ARelativeLinkChainIntoThePackageSourcesNotMadeYet",
                      [](const fs::path& dir, ConfigFiles& f, fs::path&) {
                          // wlink leads to hop, and hop leads to ./sources/../sources/build-fs,
                          // which comes to sources/build-fs inside the package sources. Both texts
                          // are relative, so each has to be resolved against the directory that
                          // holds the link.
                          fs::create_directory_symlink("hop", dir / "wlink");
                          fs::create_directory_symlink("./sources/../sources/build-fs", dir / "hop");
                          f.workDir = (dir / "wlink").string();
                      },
                      "packageSources"},
        PlacementCase{"HoldsTheShareDirectory",
                      [](const fs::path& dir, ConfigFiles& f, fs::path&) {
                          // The share directory has to be a full copy, scripts included, because
                          // the test writes keep-me into it and a check that failed to refuse
                          // would go on to run the scripts from there.
                          f.shareDir = (dir / "build-fs/share").string();
                          fs::create_directories(f.shareDir);
                          fs::copy(projectShareDir(), f.shareDir, fs::copy_options::recursive);
                      },
                      "shareDir"},
        PlacementCase{"BesideThemWithACommonPrefix",
                      [](const fs::path& dir, ConfigFiles& f, fs::path&) { f.workDir = (dir / "sources-fs").string(); }, ""}),
    RowName());

// A workDir whose links never end cannot be resolved the way the scripts would use it:
// refused before any script runs (realpath would never return for the growing one).
struct LinkLoopCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links; // name below the scratch directory, link text
};

class CvBuildWorkDirLinkLoop : public testing::TestWithParam<LinkLoopCase> {};

TEST_P(CvBuildWorkDirLinkLoop, IsRefusedBeforeAnythingRuns)
{
    if (!runningAsRoot()) {
        GTEST_SKIP() << "the build filesystem scripts mount";
    }
    ScratchDir dir("cvbuild-workdir-");
    // The last argument names workDir below the scratch directory, so each row needs a link called
    // wlink.
    ConfigFiles files = ConfigFiles::below(dir.path(), projectShareDir(), "wlink");
    for (const auto& [name, text] : GetParam().links) {
        // A link can be made before its target exists, so two links naming each other can be
        // created in either order.
        fs::create_directory_symlink(text, dir / name);
    }
    files.write(dir / "config");

    // Started as a Process with a wait of one minute, because a resolution that never ends would
    // otherwise hang the test run.
    Process cvBuild(cvBuildOptions(dir.path(), {"-c", (dir / "config").string(), "--build-all"}));
    const ProcessResult run = cvBuild.wait(std::chrono::minutes(1));
    detachMountsBelow(dir.path());

    EXPECT_EQ(run.exitCode, 1) << run.err;
    // The middle part is the system's own text for ELOOP, the error for a path with too many
    // links.
    EXPECT_EQ(run.err, "Error: Cannot resolve workDir '" + files.workDir +
                           "': Too many levels of symbolic links\nUse --help for help.\n");
    EXPECT_EQ(mountsBelow(dir.path()), std::vector<std::string>{});
}

// The first row returns to wlink after two steps. In the second, wlink becomes wlink/deeper, then
// wlink/deeper/deeper, and so on; the path grows each time and never repeats, so looking for a
// path already seen would not end it, while a limit on the number of links does.
INSTANTIATE_TEST_SUITE_P(
    Cases, CvBuildWorkDirLinkLoop,
    testing::Values(LinkLoopCase{"TwoLinksNamingEachOther", {{"wlink", "other"}, {"other", "wlink"}}},
                    LinkLoopCase{"ALinkBelowItself", {{"wlink", "wlink/deeper"}}}),
    RowName());

} // namespace
