#pragma once

#include "core/PackageTopologicalSorter.h"
#include "core/PkgConfig.h"
#include "core/package.h"
#include "core/shell.h"
#include "cv-build/config.h"

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace Corvane::Linux {

class PackageManager;

// Fixed paths of the build area, below the build filesystem root on the host and
// below "/" inside the chroot.
struct HardCfg {
    static const std::filesystem::path chrootBuildHome; // "pkg-build"
    static const std::filesystem::path buildSubdir;     // "build"
    static const std::filesystem::path packageSubDir;   // "dist"
};

// Names of the environment variables a package's build.sh is given.
struct ScriptVariableNames {
    static const std::string buildDir; // "CVPM_PACKAGE_BUILD_DIR"
    static const std::string distDir;  // "CVPM_PACKAGE_BUILD_DIST_DIR"
};

// A failure while copying one entry of a tree with copyFiles; names both roots, the
// entry and the underlying reason.
class CopyFilesError : public std::runtime_error {
public:
    CopyFilesError(const std::filesystem::path& sourceRoot, const std::filesystem::path& destinationRoot,
                   const std::filesystem::path& failedFile, const std::string& reason);

    std::filesystem::path source;
    std::filesystem::path destination;
    std::filesystem::path file;
};

// The kernel's escaping of a path as it appears in /proc/self/mountinfo, applied to
// the path's weakly canonical form.
std::string escapeMountInfoPath(const std::filesystem::path& path);

// Builds packages inside a prepared chroot build filesystem. Owns copies of both
// configurations (with the paths it needs made absolute), the derived build-area and
// script paths, and the set of package keys built during this run.
class PackageBuilder {
public:
    PackageBuilder(const PkgConfig& loadedPkgConfig, const BuildConfig& loadedBuildConfig);
    ~PackageBuilder();

    // Build filesystem
    std::filesystem::path getBuildHomeDir() const;
    void mountBuildFs(const std::string& configDir);
    void unmountBuildFs(const std::string& configDir);
    bool isBuildFsMounted() const;
    static bool hasMountedRuntimeFilesystems(const std::filesystem::path& root);
    static bool isMountPoint(const std::filesystem::path& path);
    static bool isCharacterDevice(const std::filesystem::path& path);

    // Orchestration: the requested package after the dependencies it still needs.
    void build(const Package& package);
    void buildSinglePackage(const PackageTopologicalSorterTarget& target);
    void cleanBuildArtifacts(const Package& package);
    void installPackageIntoBuildFs(const Package& package) const;
    void deployPackageToRepo(const Package& package);
    static void printPackageBuildFailureReport(const std::string& name);
    void cleanPackageDistDir() const;

    // Compile and pack, run with the package source directory as working directory.
    void compile(const Package& package);
    void createPackageFile(const Package& package);
    void prepareBuildDir() const;
    static void copyFiles(const std::filesystem::path& source, const std::filesystem::path& destination);
    void stripDebugFromPackage() const;
    std::map<std::string, std::string> createScriptVariables() const;
    static void setEnvironmentVariables(const std::map<std::string, std::string>& variables);
    ShellConfig createShellConfig(bool inChroot) const;
    static std::string packageFileName(const Package& package);

    PkgConfig pkgConfig;
    BuildConfig buildConfig;
    std::filesystem::path buildHomeDir;
    std::filesystem::path buildDir;
    std::filesystem::path scriptsDir;
    std::unordered_set<std::string> builtPackages;
    bool keepDist = false;

private:
    PkgConfig buildDatabaseConfig() const;
    bool skipPackage(const PackageManager& manager, const Package& package) const;
    PackageTopologicalSorterTarget resolveDependency(const PackageTopologicalSorterTarget& parent,
                                                     const std::string& name) const;
};

// Runs one build-filesystem script through bash: the script and each argument as one
// literal shell word; a non-zero exit code fails naming the script.
void runBuildFsScript(const std::filesystem::path& script, const std::vector<std::string>& arguments,
                      bool echo);

} // namespace Corvane::Linux
