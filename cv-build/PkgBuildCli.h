#pragma once

#include "core/PkgConfig.h"
#include "core/package.h"
#include "cv-build/config.h"

#include <argh.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Corvane::Linux {

class PackageBuilder;
class PackageManager;
class RunLock;

// The cv-build program: owns the parsed command line and both configurations as
// loaded, chooses the mode and manages the build filesystem around the build modes.
// Value-initialised by main; lives for the whole run.
class PkgBuildCli {
public:
    int run(int argc, char** argv);

    // Command line
    void parseArgs(int argc, char** argv);
    bool helpRequested() const;
    bool keepBuildFsRequested() const;
    bool keepDistRequested() const;
    bool shouldTearDownBuildFs() const;
    std::string resolveConfigPath() const;
    void loadConfigs();
    static void printHelp();

    // Modes
    void dispatch();
    void buildAll();
    void buildSingle();
    void buildWithManagedBuildFs(const std::function<void(PackageBuilder&)>& body);

    // Build filesystem
    // The lock of the build filesystem for the whole run, "<workDir>.lock" beside it;
    // fails at once while another run holds it.
    RunLock lockBuildFs() const;
    static std::string validateWorkDir(const std::string& workDir);
    void prepareBuildFs();
    void cleanBuildFs();
    void tearDownBuildFs(PackageBuilder& builder, const std::string& configDir);

    // Build modes and package source discovery
    void buildAllBody(PackageBuilder& builder) const;
    void buildSingleBody(PackageBuilder& builder) const;
    void buildCurrentPackage(PackageBuilder& builder) const;
    std::vector<std::filesystem::path> packageSourceDirectories() const;
    std::vector<std::filesystem::path> packageSourceDirectoriesToBuild() const;
    static bool packageNeedsBuild(const Package& package, const PackageManager& manager);
    static void printBuildAllReport(unsigned long count);

    argh::parser parser;
    PkgConfig pkgConfig;
    BuildConfig buildConfig;

private:
    bool given(const char* name) const;

    // workDir as the scripts resolve it, set by loadConfigs.
    std::filesystem::path resolvedWorkDir;
};

// Owns the runtime filesystems that a build mode mounts in the build filesystem: made by
// mounting them. When the mode is to tear the build filesystem down afterwards,
// tearDown() does so (unmount, then clean) and reports a failure; the destructor does
// the same, ignoring a failure, on any way out that skipped tearDown(). Mounting and
// tearing down run to their end even after a signal: a script stopped halfway would
// leave the host's /dev bound below the build filesystem.
class BuildFsMounts {
public:
    BuildFsMounts(PkgBuildCli& cli, PackageBuilder& builder, std::string configDir, bool tearDownAfterwards);
    ~BuildFsMounts();

    BuildFsMounts(const BuildFsMounts&) = delete;
    BuildFsMounts& operator=(const BuildFsMounts&) = delete;

    // Afterwards nothing is owned, also when it failed: a failed unmount is reported,
    // never tried again.
    void tearDown();

private:
    PkgBuildCli& owner;
    PackageBuilder& builder;
    std::string configDir;
    bool owned;
};

} // namespace Corvane::Linux
