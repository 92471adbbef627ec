#pragma once

#include "core/PackageTopologicalSorter.h"
#include "core/PkgConfig.h"
#include "core/package.h"
#include "cvpm/PkgArguments.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Corvane::Linux {

class PackageManager;
class PackageFetcher;

// The cvpm program: owns the parsed command line and the loaded configuration for the
// whole run, carries out install, uninstall and list, and is the one place where an
// error becomes the user's report and the exit status.
class PkgCli {
public:
    int run(int argc, const char* const* argv);
    int dispatch();
    std::string resolveConfigPath() const;
    void listInstalledPackages(const PackageManager& packageManager) const;
    void parseArgs(int argc, const char* const* argv);

    bool helpRequested() const;
    void printHelp();
    void loadConfig();
    void configurePackageManager(PackageManager& packageManager) const;

    int install(PackageManager& packageManager);
    int uninstall(PackageManager& packageManager);
    // The requested archive and what it describes: a local file with --file, else
    // fetched from the repository as fetchedPackage does.
    PackageTopologicalSorterTarget requestedPackage(const PackageFetcher& fetcher) const;
    // A package's archive from the repository, inspected and checked against its place
    // there. An archive that cannot be used goes out of the cache again.
    PackageTopologicalSorterTarget fetchedPackage(const PackageFetcher& fetcher, const std::string& name) const;
    std::vector<PackageTopologicalSorterTarget> packagesToInstall(const PackageTopologicalSorterTarget& requested,
                                                                  const PackageManager& packageManager,
                                                                  const PackageFetcher& fetcher) const;
    Package loadPackageFromArchive(const std::filesystem::path& archive) const;
    bool confirmDependencyInstall(const std::vector<PackageTopologicalSorterTarget>& targets) const;
    bool confirmDependencyDelete(const std::vector<std::string>& names) const;
    void installPackageSet(const std::vector<PackageTopologicalSorterTarget>& targets,
                           PackageManager& packageManager, const std::filesystem::path& requestedArchive) const;

    // The directory of the operation logs: the database path, re-rooted below the prefix
    // when it is absolute, with ".logs" appended.
    static std::filesystem::path operationLogDirectory(const std::string& database, const std::string& prefix);
    // The installation root the log directory lies below, when the prefix re-roots it.
    static std::optional<std::filesystem::path> operationLogRoot(const std::string& database,
                                                                 const std::string& prefix);

    PkgArguments arguments;
    PkgConfig pkgConfig;
};

} // namespace Corvane::Linux
