/*
 * Carries out one cv-build invocation: parses the command line, loads both configurations, takes
 * the lock of the build filesystem and then mounts, unmounts or builds. Both build modes hand
 * their body to buildWithManagedBuildFs, which prepares and mounts the build filesystem, runs the
 * body and tears everything down unless it is to be kept. loadConfigs must come before dispatch,
 * because the lock, the scripts and the package search read the configurations it fills. Failures
 * travel as exceptions up to run, which turns them into exit status 1.
 */
#include "cv-build/PkgBuildCli.h"

#include "core/PackageManager.h"
#include "core/interruption.h"
#include "core/runLock.h"
#include "core/standardStreams.h"
#include "core/systemError.h"
#include "core/workingDirectory.h"
#include "cv-build/packageBuilder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <fcntl.h>

namespace Corvane::Linux {

namespace fs = std::filesystem;

namespace {

constexpr const char* usageText =
    "Usage:\n"
    "  cv-build [options]\n"
    "  cv-build [options] --build-all\n"
    "  cv-build [options] --mount-build-fs\n"
    "  cv-build [options] --unmount-build-fs\n"
    "\n"
    "Options:\n"
    "  --help               Show this help and exit.\n"
    "  -c, --config <dir>   Configuration directory. Defaults to CVPM_CONFIG or config.\n"
    "  --existing-build-fs  Use an already prepared build filesystem.\n"
    "  --keep-build-fs      Keep the build filesystem after building.\n"
    "  --keep-dist          Keep each package dist directory after building.\n"
    "  --mount-build-fs     Mount runtime filesystems in the build filesystem and exit.\n"
    "  --unmount-build-fs   Unmount runtime filesystems from the build filesystem and exit.\n"
    "  --build-all          Build packages from the configured package sources.\n";

std::filesystem::path scriptPath(const std::string& shareDir, const char* script)
{
    return std::filesystem::path(shareDir) / "cv-build" / "bin" / script;
}

} // namespace

int PkgBuildCli::run(int argc, char** argv)
{
    try {
        parseArgs(argc, argv);
        // Answered before the configurations are read, so that help is available even where there
        // are none.
        if (helpRequested()) {
            printHelp();
            return 0;
        }
        loadConfigs();
        dispatch();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << std::endl;
        std::cerr << "Use --help for help." << std::endl;
        return 1;
    }
}

void PkgBuildCli::parseArgs(int argc, char** argv)
{
    // argh must know before parsing that these two take a value. Any other option followed by a
    // word is taken as a flag, and the word as a positional argument.
    parser.add_params({"--config", "-c"});
    parser.parse(argc, argv, argh::parser::PREFER_FLAG_FOR_UNREG_OPTION);
}

bool PkgBuildCli::given(const char* name) const
{
    // Looks among the flags only: an option that received a value is a parameter and is found
    // through params() instead.
    return parser[name];
}

bool PkgBuildCli::helpRequested() const
{
    return given("help");
}

bool PkgBuildCli::keepBuildFsRequested() const
{
    // Keeping also means staying mounted, since unmounting is part of the teardown. A build
    // filesystem that was there before the run is kept without --keep-build-fs.
    return given("keep-build-fs") || given("existing-build-fs");
}

bool PkgBuildCli::keepDistRequested() const
{
    return given("keep-dist");
}

bool PkgBuildCli::shouldTearDownBuildFs() const
{
    return !keepBuildFsRequested();
}

// The command line wins over CVPM_CONFIG, which wins over "config" in the working directory; an
// empty variable counts as unset. With both "--config a" and "-c b" the result is a, as the long
// name is looked up first. A relative result is returned as written, so it depends on the working
// directory at the time of use.
std::string PkgBuildCli::resolveConfigPath() const
{
    constexpr const char* valueRequired = "E1: option '--config' requires a value";
    // argh records a registered parameter without a value as a flag, as in "--config --build-all"
    // or a trailing "-c". Finding it among the flags therefore means that the value is missing.
    if (given("config") || given("c")) {
        throw std::runtime_error(valueRequired);
    }
    const auto& params = parser.params();
    for (const char* name : {"config", "c"}) {
        if (auto found = params.find(name); found != params.end()) {
            // An empty directory would read the configuration from the file-system root.
            if (found->second.empty()) {
                throw std::runtime_error(valueRequired);
            }
            return found->second;
        }
    }
    if (const char* fromEnvironment = std::getenv("CVPM_CONFIG"); fromEnvironment && *fromEnvironment) {
        return fromEnvironment;
    }
    return "config";
}

void PkgBuildCli::loadConfigs()
{
    const std::string configDir = resolveConfigPath();
    pkgConfig.loadConfig(configDir);
    buildConfig.load(configDir);
    // Resolved once, as the scripts will resolve it: the placement check and the lock
    // then judge the directory that is prepared, mounted and removed.
    if (const std::string workDir = trimmedWorkDir(buildConfig.workDir); !workDir.empty()) {
        // Stays empty for a blank workDir, which the placement check passes over and
        // validateWorkDir refuses before the lock is taken.
        resolvedWorkDir = resolvedAsTheScriptsResolve(workDir, "workDir");
    }
    checkWorkDirPlacement(buildConfig, resolvedWorkDir, pkgConfig.shareDir, configDir);
}

void PkgBuildCli::printHelp()
{
    std::cout << usageText;
    flushStandardOutput();
}

RunLock PkgBuildCli::lockBuildFs() const
{
    // Named by the build filesystem's resolved path, so that every way of writing
    // workDir, a link not resolving yet included, finds the same lock; beside it, since
    // preparing and cleaning empty or remove the build filesystem itself.
    const std::string workDir = validateWorkDir(buildConfig.workDir);
    fs::path root = resolvedWorkDir.empty() ? resolvedAsTheScriptsResolve(workDir, "workDir") : resolvedWorkDir;
    if (!root.has_filename()) {
        root = root.parent_path();
    }
    // Appended to the text rather than joined as an element: /srv/chroot gives /srv/chroot.lock,
    // not a file inside the directory.
    const std::string path = root.string() + ".lock";
    fs::create_directories(root.parent_path());
    // O_NOFOLLOW makes the open fail on a link at the lock's name, and O_CLOEXEC keeps the
    // descriptor out of the scripts that this run executes.
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
        throw SystemError::withReason(errno, "Cannot open the build filesystem lock: " + path);
    }
    return RunLock(std::move(file), path, "build filesystem");
}

void PkgBuildCli::dispatch()
{
    const std::string configDir = resolveConfigPath();
    // A second run would unmount, prepare or clean the build filesystem under this one.
    const RunLock oneRunAtATime = lockBuildFs();
    // The first match decides: with both mount and unmount given, the run mounts. Without a mode
    // option the package in the working directory is built.
    if (given("mount-build-fs")) {
        PackageBuilder builder(pkgConfig, buildConfig);
        builder.mountBuildFs(configDir);
    } else if (given("unmount-build-fs")) {
        PackageBuilder builder(pkgConfig, buildConfig);
        builder.unmountBuildFs(configDir);
    } else if (given("build-all")) {
        buildAll();
    } else {
        buildSingle();
    }
}

void PkgBuildCli::buildAll()
{
    const std::function<void(PackageBuilder&)> body = [this](PackageBuilder& builder) { buildAllBody(builder); };
    buildWithManagedBuildFs(body);
}

void PkgBuildCli::buildSingle()
{
    const std::function<void(PackageBuilder&)> body = [this](PackageBuilder& builder) {
        buildSingleBody(builder);
    };
    buildWithManagedBuildFs(body);
}

void PkgBuildCli::buildWithManagedBuildFs(const std::function<void(PackageBuilder&)>& body)
{
    // A signal during a build stops build.sh and tears the build filesystem down. The
    // mount and unmount modes run their one script under the default dispositions, so
    // that it is never stopped halfway.
    const InterruptGuard interruptible;
    const bool existingBuildFs = given("existing-build-fs");
    const std::string configDir = resolveConfigPath();
    const bool tearDown = shouldTearDownBuildFs();

    PackageBuilder builder(pkgConfig, buildConfig);
    builder.keepDist = keepDistRequested();

    // Preparing removes the whole directory, so it has to come before the mounts below. If it
    // throws, mounts does not exist yet and no teardown runs.
    if (!existingBuildFs) {
        prepareBuildFs();
    }
    BuildFsMounts mounts(*this, builder, configDir, tearDown);

    try {
        // A signal that came while mounting ends the mode before it starts.
        Interruption::throwIfRequested();
        body(builder);
    } catch (...) {
        // The teardown comes before the report, and its own failure is the one reported.
        mounts.tearDown();
        throw;
    }
    // Called here rather than left to the destructor, which would swallow a failed unmount or
    // clean.
    mounts.tearDown();
    // A signal that comes during the teardown does not stop it, so it is asked for once more here;
    // otherwise the run would end as a success.
    Interruption::throwIfRequested();
}

BuildFsMounts::BuildFsMounts(PkgBuildCli& cli, PackageBuilder& modeBuilder, std::string modeConfigDir,
                             bool tearDownAfterwards)
    : owner(cli), builder(modeBuilder), configDir(std::move(modeConfigDir)), owned(false)
{
    builder.mountBuildFs(configDir);
    // Stays false when the build filesystem is to be kept; tearDown() and the destructor then do
    // nothing and the mounts outlast the run.
    owned = tearDownAfterwards;
}

BuildFsMounts::~BuildFsMounts()
{
    try {
        tearDown();
    } catch (...) {
        // The error already propagating is the one to report.
    }
}

void BuildFsMounts::tearDown()
{
    if (!owned) {
        return;
    }
    // Cleared before the work: if the teardown throws, the destructor finds nothing left to do.
    owned = false;
    const Interruption::Deferral toTheEnd;
    owner.tearDownBuildFs(builder, configDir);
}

// Returns the trimmed text for the scripts to use, or throws. The whole text is compared, so "
// /var " is refused as "/var", while "/var/chroot" is accepted. A workDir of blanks alone trims to
// the empty string, which is on the list as well.
std::string PkgBuildCli::validateWorkDir(const std::string& workDir)
{
    static const std::vector<std::string> dangerous = {
        "", "/", "/home", "/usr", "/etc", "/var", "/tmp", "/boot", "/dev", "/proc", "/sys", "/run",
    };
    const std::string trimmed = trimmedWorkDir(workDir);
    if (std::find(dangerous.begin(), dangerous.end(), trimmed) != dangerous.end()) {
        throw std::runtime_error("Refusing to operate on dangerous path: '" + trimmed + "'");
    }
    return trimmed;
}

void PkgBuildCli::prepareBuildFs()
{
    const std::string workDir = validateWorkDir(buildConfig.workDir);
    const std::string configDir = resolveConfigPath();
    PackageBuilder builder(pkgConfig, buildConfig);

    // The script removes what is below workDir, so the host's file systems must not be bound there
    // while it runs. The state is remembered to be put back afterwards.
    const bool wasMounted = builder.isBuildFsMounted();
    if (wasMounted) {
        builder.unmountBuildFs(configDir);
    }
    try {
        runBuildFsScript(scriptPath(pkgConfig.shareDir, "prepare-build-fs"), {buildConfig.template_, workDir}, true);
    } catch (...) {
        // A failed preparation still leaves the build filesystem mounted as it was found. The
        // script's error is then passed on, unless mounting fails too and its error takes the
        // place of the first.
        if (wasMounted) {
            builder.mountBuildFs(configDir);
        }
        throw;
    }
    if (wasMounted) {
        builder.mountBuildFs(configDir);
    }
}

void PkgBuildCli::cleanBuildFs()
{
    const std::string workDir = validateWorkDir(buildConfig.workDir);
    runBuildFsScript(scriptPath(pkgConfig.shareDir, "clean-build-fs"), {workDir}, false);
}

// The order matters: cleaning removes the directory, which must not happen while host file systems
// are mounted below it. A failed unmount throws, and the cleaning is then skipped.
void PkgBuildCli::tearDownBuildFs(PackageBuilder& builder, const std::string& configDir)
{
    builder.unmountBuildFs(configDir);
    cleanBuildFs();
}

void PkgBuildCli::buildAllBody(PackageBuilder& builder) const
{
    // The teardown after this body loads build.yml again through a configDir that may be relative,
    // so the working directory has to be back where it was by then.
    const WorkingDirectoryGuard restore;
    const std::vector<std::filesystem::path> directories = packageSourceDirectoriesToBuild();
    printBuildAllReport(directories.size());
    if (directories.empty()) {
        return;
    }
    std::cerr << "Start in 5 seconds" << std::endl;
    Interruption::sleepFor(std::chrono::seconds(5));

    // The list is fixed before the first build. One builder serves all directories and remembers
    // what it has built, so a package already built as a dependency of an earlier one is not built
    // a second time.
    for (const auto& directory : directories) {
        // With a relative packageSources these directories are relative too. The guard leaves each
        // one at the end of its turn, so that the next is looked up from the same starting point.
        const WorkingDirectoryGuard enter(directory);
        buildCurrentPackage(builder);
    }
}

void PkgBuildCli::buildSingleBody(PackageBuilder& builder) const
{
    const WorkingDirectoryGuard restore;
    buildCurrentPackage(builder);
}

// The package is chosen by the working directory alone: package.yml is read from there, and
// build() takes the current path as the package's source directory. Callers must have changed into
// it first.
void PkgBuildCli::buildCurrentPackage(PackageBuilder& builder) const
{
    Package package;
    package.load("package.yml", MetadataLink::followed);
    builder.build(package);
}

std::vector<std::filesystem::path> PkgBuildCli::packageSourceDirectories() const
{
    const std::filesystem::path sources(buildConfig.packageSources);
    if (!std::filesystem::exists(sources)) {
        throw std::runtime_error("Package sources directory does not exist: '" + sources.string() + "'");
    }
    if (!std::filesystem::is_directory(sources)) {
        throw std::runtime_error("Package sources path is not a directory: '" + sources.string() + "'");
    }

    std::vector<std::filesystem::path> directories;
    for (auto entry = std::filesystem::recursive_directory_iterator(sources);
         entry != std::filesystem::recursive_directory_iterator(); ++entry) {
        const std::filesystem::path& path = entry->path();
        // For sources/os/x/foo/package.yml the result is sources/os/x/foo. The walk goes on below
        // a package, so nested ones are found too; links to directories are not entered. A
        // directory named like the staged output is skipped only when a package.yml lies beside
        // it, and is otherwise searched like the rest.
        if (path.filename() == "package.yml" && entry->is_regular_file()) {
            directories.push_back(path.parent_path());
        } else if (path.filename() == HardCfg::packageSubDir && entry->is_directory() &&
                   std::filesystem::is_regular_file(path.parent_path() / "package.yml")) {
            // A package's staged output, kept by --keep-dist, holds a copy of its
            // package.yml: it is no package of its own, and the package's build removes it.
            entry.disable_recursion_pending();
        }
    }
    // Directory iteration has no specified order; sorting gives the same build order on each run.
    std::sort(directories.begin(), directories.end());
    return directories;
}

std::vector<std::filesystem::path> PkgBuildCli::packageSourceDirectoriesToBuild() const
{
    // Works on a copy, so that pkgConfig keeps its own database path. What counts as installed is
    // read from the database inside the build filesystem, with workDir as the prefix, and not from
    // the host's.
    PkgConfig databaseConfig = pkgConfig;
    databaseConfig.database = buildFsDatabasePath(buildConfig);
    PackageManager manager(databaseConfig, false);
    manager.setInstallPrefix(buildConfig.workDir);

    std::vector<std::filesystem::path> toBuild;
    for (const auto& directory : packageSourceDirectories()) {
        Package package;
        package.load((directory / "package.yml").string(), MetadataLink::followed);
        if (packageNeedsBuild(package, manager)) {
            toBuild.push_back(directory);
        }
    }
    return toBuild;
}

// An equal installed version is enough to leave a package out; one that is absent or older is
// built. PackageBuilder::skipPackage applies the same test, and the two have to stay alike.
bool PkgBuildCli::packageNeedsBuild(const Package& package, const PackageManager& manager)
{
    return !manager.sameOrNewerInstalledVersion(package).has_value();
}

void PkgBuildCli::printBuildAllReport(unsigned long count)
{
    std::cerr << "Build report [R1]: " << count << " package(s) will be built" << std::endl;
}

} // namespace Corvane::Linux
