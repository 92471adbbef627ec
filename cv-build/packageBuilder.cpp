#include "cv-build/packageBuilder.h"

#include "core/PackageManager.h"
#include "core/archive.h"
#include "core/fileDescriptor.h"
#include "core/finally.h"
#include "core/interruption.h"
#include "core/systemError.h"
#include "core/workingDirectory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Corvane::Linux {

const fs::path HardCfg::chrootBuildHome = "pkg-build";
const fs::path HardCfg::buildSubdir = "build";
const fs::path HardCfg::packageSubDir = "dist";

const std::string ScriptVariableNames::buildDir = "CVPM_PACKAGE_BUILD_DIR";
const std::string ScriptVariableNames::distDir = "CVPM_PACKAGE_BUILD_DIST_DIR";

namespace {

std::string shellQuote(const fs::path& path)
{
    return Corvane::shellQuote(path.native());
}

std::string makeAbsolute(const std::string& text)
{
    return text.empty() ? text : fs::absolute(text).string();
}

// A refused name as a message shows it: a NUL byte as "\0", since the message text ends
// at the first NUL wherever it is read as a C string.
std::string shownName(const std::string& name)
{
    std::string shown;
    for (const char c : name) {
        shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    }
    return shown;
}

constexpr const char* pathComponentRule = "it must not be empty, \".\" or \"..\", nor contain \"/\"";

// Writes what was written to `path` (a file or a directory) to the disk.
void flushToDisk(const fs::path& path, int flags)
{
    const FileDescriptor descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
    if (!descriptor || ::fsync(descriptor.get()) != 0) {
        throw SystemError::withReason(errno, "Cannot flush '" + path.native() + "'");
    }
}

// Puts a copy of `source` at `target` through a hidden sibling that is renamed into
// place: a package manager fetching the target meanwhile gets the old archive or the
// new one, never part of one. On failure the sibling is gone again. The copy reaches
// the disk before its rename, and the new name after it: a power cut never leaves a
// short archive under the final name, nor loses a published one.
void publishFile(const fs::path& source, const fs::path& target)
{
    std::string staged = (target.parent_path() / ("." + target.filename().native() + ".XXXXXX")).native();
    if (FileDescriptor reserved(::mkostemp(staged.data(), O_CLOEXEC)); !reserved) {
        throw SystemError::withReason(errno, "Cannot create '" + staged + "'");
    }
    Finally removeStaged([&staged] {
        std::error_code ignored;
        fs::remove(staged, ignored);
    });
    fs::copy_file(source, staged, fs::copy_options::overwrite_existing);
    flushToDisk(staged, O_NOFOLLOW);
    fs::rename(staged, target);
    removeStaged.dismiss();
    flushToDisk(target.parent_path(), O_DIRECTORY);
}

// build.sh runs as root inside the build filesystem and may leave a link anywhere in
// the tree it writes; an absolute one names a host path once the builder, outside the
// chroot, follows it. Fails when an element of `relative` below `root` is a link; the
// check ends at the first element that does not exist.
void refuseLinksBelow(const fs::path& root, const fs::path& relative)
{
    fs::path path = root;
    for (const auto& element : relative) {
        path /= element;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(path, error);
        if (fs::is_symlink(status)) {
            throw std::runtime_error(fmt::format("Refusing to follow the link '{}' that the build left", path.native()));
        }
        if (error || !fs::exists(status)) {
            return;
        }
    }
}

// The os, name and version of a package become path components of its source and
// repository directories and of its archive: one that could name another directory
// must never reach a path.
void checkPathFields(const Package& package)
{
    for (const auto& [field, value] : {std::pair<const char*, const std::string&>{"os", package.os},
                                       {"name", package.name},
                                       {"version", package.version}}) {
        if (!usableAsPathComponent(value)) {
            throw std::runtime_error(
                fmt::format("Refusing package {} '{}': {}", field, shownName(value), pathComponentRule));
        }
    }
}

// ---------------------------------------------------------------------------
// What a build leaves behind in the build filesystem: processes and mounts.

std::string unescapeMountInfoPath(const std::string& escaped)
{
    std::string text;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '\\' && i + 3 < escaped.size()) {
            const std::string digits = escaped.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                text += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        text += escaped[i];
    }
    return text;
}

// Every mount point of this process's mount namespace, escaped as /proc/self/mountinfo
// shows it (its fifth field); none when it cannot be read.
std::vector<std::string> escapedMountPoints()
{
    std::vector<std::string> found;
    std::ifstream mountInfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountInfo, line)) {
        std::istringstream words(line);
        std::string word[5];
        if (words >> word[0] >> word[1] >> word[2] >> word[3] >> word[4]) {
            found.push_back(std::move(word[4]));
        }
    }
    return found;
}

// Mount points at `directory` (when `itself` is set) or below it, as the host sees them.
std::vector<fs::path> mountPointsBelow(const fs::path& directory, bool itself)
{
    std::vector<fs::path> found;
    if (directory.empty()) {
        return found;
    }
    const std::string escaped = escapeMountInfoPath(directory);
    const std::string below = escaped == "/" ? escaped : escaped + "/";
    for (const std::string& mountPoint : escapedMountPoints()) {
        if ((itself && mountPoint == escaped) || mountPoint.rfind(below, 0) == 0) {
            found.push_back(unescapeMountInfoPath(mountPoint));
        }
    }
    return found;
}

struct FileIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FileIdentity&) const = default;
};

// What an open file or a path (every link followed) is, or nothing when it cannot be seen.
std::optional<FileIdentity> identityOf(int descriptor)
{
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino};
}

std::optional<FileIdentity> identityOf(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino};
}

// Whether the directory open at `directory` is `root` or lies below it, found by walking
// up through "..", which never rises above this process's own root. One descriptor at
// a time, whatever the depth.
bool isAtOrBelow(FileDescriptor directory, const FileIdentity& root)
{
    std::optional<FileIdentity> current = identityOf(directory.get());
    while (current) {
        if (*current == root) {
            return true;
        }
        FileDescriptor parent(::openat(directory.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent) {
            return false;
        }
        const std::optional<FileIdentity> above = identityOf(parent.get());
        if (above == current) {
            return false; // the top
        }
        directory = std::move(parent);
        current = above;
    }
    return false;
}

// Processes whose root directory is the build filesystem or lies inside it: build.sh
// and whatever it started, also in a session of its own. Judged by the directory
// itself, never by the text of its path: in another mount namespace (a container, a
// service with a private /tmp) the same text may name another file system, and such a
// process is none of this build's. A zombie has no root.
std::vector<pid_t> processesRootedIn(const FileIdentity& root)
{
    std::vector<pid_t> found;
    const std::optional<FileIdentity> ownNamespace = identityOf("/proc/self/ns/mnt");
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc || !ownNamespace) {
        return found;
    }
    while (const dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0) {
            continue;
        }
        const std::string process = std::string("/proc/") + entry->d_name;
        if (identityOf(process + "/ns/mnt") != ownNamespace) {
            continue;
        }
        FileDescriptor processRoot(::open((process + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (processRoot && isAtOrBelow(std::move(processRoot), root)) {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    return found;
}

// Stops every process inside the build filesystem: SIGTERM, then SIGKILL after a grace
// period, as a stopped build is stopped. They would keep its mounts busy, or go on
// writing into what is packed.
void stopProcessesRootedIn(const std::string& workDir)
{
    if (workDir.empty()) {
        return;
    }
    // The directory that chroot enters: every link followed. Nothing there, nothing runs there.
    const std::optional<FileIdentity> root = identityOf(fs::absolute(workDir).string());
    if (!root) {
        return;
    }
    stopProcesses([&root] { return processesRootedIn(*root); }, std::chrono::seconds(2));
}

void unmountRuntimeFilesystems(const fs::path& scriptsDir, const std::string& workDir)
{
    stopProcessesRootedIn(workDir);
    runBuildFsScript(scriptsDir / "umount-build-chroot", {workDir}, false);
}

[[noreturn]] void refuseMountCrossing(const fs::path& directory, const fs::path& mountPoint)
{
    throw std::runtime_error(fmt::format("Refusing to remove '{}': a file system is mounted at '{}'", directory.native(),
                                         mountPoint.native()));
}

[[noreturn]] void throwRemoveError(const fs::path& path, int error)
{
    throw fs::filesystem_error("cannot remove", path, std::error_code(error, std::system_category()));
}

// The names in the open directory, "." and ".." left out.
std::vector<std::string> namesIn(int directory, const fs::path& shown)
{
    // The stream takes its descriptor over, and closes it with itself.
    FileDescriptor listed(::dup(directory));
    if (!listed) {
        throwRemoveError(shown, errno);
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(listed.get()), ::closedir);
    if (!stream) {
        throwRemoveError(shown, errno);
    }
    listed.release();
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    return names;
}

// Removes what the open directory `top` holds, never leaving the file system `device`.
// However deep the tree, only the directory being emptied is open: the way back up is
// its "..", which must be the very directory it was entered from.
void removeContents(FileDescriptor top, const fs::path& topShown, dev_t device)
{
    struct Level {
        std::string name; // in the directory above; empty for the top
        FileIdentity identity;
        std::vector<std::string> pending; // still to remove, the next one last
    };
    std::vector<Level> levels;
    fs::path shown = topShown;
    FileDescriptor directory = std::move(top);
    auto enter = [&](std::string name, const FileIdentity& identity) {
        std::vector<std::string> names = namesIn(directory.get(), shown);
        std::reverse(names.begin(), names.end());
        levels.push_back(Level{std::move(name), identity, std::move(names)});
    };
    const std::optional<FileIdentity> topIdentity = identityOf(directory.get());
    if (!topIdentity) {
        throwRemoveError(shown, errno);
    }
    enter("", *topIdentity);

    while (!levels.empty()) {
        if (levels.back().pending.empty()) {
            if (levels.size() == 1) {
                return;
            }
            const std::string emptied = std::move(levels.back().name);
            levels.pop_back();
            FileDescriptor parent(::openat(directory.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!parent) {
                throwRemoveError(shown.parent_path(), errno);
            }
            if (identityOf(parent.get()) != levels.back().identity) {
                throw std::runtime_error(
                    fmt::format("Cannot remove '{}': it was moved while it was removed", shown.native()));
            }
            directory = std::move(parent);
            shown = shown.parent_path();
            if (::unlinkat(directory.get(), emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                throwRemoveError(shown / emptied, errno);
            }
            continue;
        }
        std::string name = std::move(levels.back().pending.back());
        levels.back().pending.pop_back();
        struct stat status {};
        if (::fstatat(directory.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            throwRemoveError(shown / name, errno);
        }
        if (!S_ISDIR(status.st_mode)) {
            if (::unlinkat(directory.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
                throwRemoveError(shown / name, errno);
            }
            continue;
        }
        FileDescriptor below(::openat(directory.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!below.valid() || ::fstat(below.get(), &opened) != 0) {
            throwRemoveError(shown / name, errno);
        }
        if (opened.st_dev != device) {
            refuseMountCrossing(shown, shown / name);
        }
        directory = std::move(below);
        shown /= name;
        enter(std::move(name), FileIdentity{opened.st_dev, opened.st_ino});
    }
}

// Removes a build directory with everything below it, staying on its file system: a
// mount below it fails naming the mount, before anything is removed, and what lies
// behind a mount is never touched. A link in its place is removed, never followed.
// Nothing to remove is no error.
void removeBuildTree(const fs::path& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throwRemoveError(path, errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            throwRemoveError(path, errno);
        }
        return;
    }
    if (const auto mounts = mountPointsBelow(fs::absolute(path), true); !mounts.empty()) {
        refuseMountCrossing(path, mounts.front());
    }
    FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) {
        throwRemoveError(path, errno);
    }
    removeContents(std::move(directory), path, status.st_dev);
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
        throwRemoveError(path, errno);
    }
}

} // namespace

CopyFilesError::CopyFilesError(const fs::path& sourceRoot, const fs::path& destinationRoot, const fs::path& failedFile,
                               const std::string& reason)
    : std::runtime_error(fmt::format("copyFiles error:\nwas copying '{}' -> '{}'\nfail while copying file '{}'\nreason: {}",
                                     sourceRoot.native(), destinationRoot.native(), failedFile.native(), reason)),
      source(sourceRoot), destination(destinationRoot), file(failedFile)
{
}

std::string escapeMountInfoPath(const fs::path& path)
{
    std::error_code error;
    fs::path normal = fs::weakly_canonical(path, error);
    if (error) {
        normal = path.lexically_normal();
    }
    std::string escaped;
    for (const char c : normal.native()) {
        switch (c) {
        case '\t': escaped += "\\011"; break;
        case '\n': escaped += "\\012"; break;
        case ' ': escaped += "\\040"; break;
        case '\\': escaped += "\\134"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

void runBuildFsScript(const fs::path& script, const std::vector<std::string>& arguments, bool echo)
{
    std::string command = shellQuote(script);
    for (const auto& argument : arguments) {
        command += ' ';
        command += Corvane::shellQuote(argument);
    }
    const ShellResult result = Shell::run(command, ShellConfig::make("/bin/bash", echo, true, true));
    if (result.exitCode != 0) {
        throw std::runtime_error(fmt::format("{} failed with exit code {}", script.filename().native(), result.exitCode));
    }
}

PackageBuilder::PackageBuilder(const PkgConfig& loadedPkgConfig, const BuildConfig& loadedBuildConfig)
    : pkgConfig(loadedPkgConfig), buildConfig(loadedBuildConfig)
{
    pkgConfig.shareDir = makeAbsolute(pkgConfig.shareDir);
    buildConfig.workDir = makeAbsolute(buildConfig.workDir);
    buildConfig.packageRepo = makeAbsolute(buildConfig.packageRepo);
    buildConfig.packageSources = makeAbsolute(buildConfig.packageSources);
    buildHomeDir = fs::path(buildConfig.workDir) / HardCfg::chrootBuildHome;
    buildDir = buildHomeDir / HardCfg::buildSubdir;
    scriptsDir = fs::path(pkgConfig.shareDir) / "cv-build" / "bin";
}

PackageBuilder::~PackageBuilder() = default;

fs::path PackageBuilder::getBuildHomeDir() const
{
    return fs::path(buildConfig.workDir) / HardCfg::chrootBuildHome;
}

// ---------------------------------------------------------------------------
// Build filesystem

void PackageBuilder::mountBuildFs(const std::string& configDir)
{
    BuildConfig fresh;
    fresh.load(configDir);
    if (hasMountedRuntimeFilesystems(fresh.workDir)) {
        return;
    }
    // Stopped half-way, the script would leave some of the host's file systems bound
    // below the build filesystem and nothing that tears them down.
    const Interruption::Deferral toTheEnd;
    runBuildFsScript(scriptsDir / "mount-build-chroot", {fresh.workDir}, false);
}

void PackageBuilder::unmountBuildFs(const std::string& configDir)
{
    BuildConfig fresh;
    fresh.load(configDir);
    const Interruption::Deferral toTheEnd;
    unmountRuntimeFilesystems(scriptsDir, fresh.workDir);
}

bool PackageBuilder::isBuildFsMounted() const
{
    return hasMountedRuntimeFilesystems(buildConfig.workDir);
}

bool PackageBuilder::hasMountedRuntimeFilesystems(const fs::path& root)
{
    if (!isCharacterDevice(root / "dev" / "null") && !isMountPoint(root / "dev")) {
        return false;
    }
    return isMountPoint(root / "dev/pts") && isMountPoint(root / "proc") && isMountPoint(root / "sys") &&
           isMountPoint(root / "run");
}

bool PackageBuilder::isMountPoint(const fs::path& path)
{
    const std::vector<std::string> mountPoints = escapedMountPoints();
    return std::find(mountPoints.begin(), mountPoints.end(), escapeMountInfoPath(path)) != mountPoints.end();
}

bool PackageBuilder::isCharacterDevice(const fs::path& path)
{
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    return !error && fs::is_character_file(status);
}

// ---------------------------------------------------------------------------
// Orchestration

PkgConfig PackageBuilder::buildDatabaseConfig() const
{
    PkgConfig config = pkgConfig;
    config.database = buildFsDatabasePath(buildConfig);
    return config;
}

bool PackageBuilder::skipPackage(const PackageManager& manager, const Package& package) const
{
    return manager.sameOrNewerInstalledVersion(package).has_value();
}

PackageTopologicalSorterTarget PackageBuilder::resolveDependency(const PackageTopologicalSorterTarget& parent,
                                                                 const std::string& name) const
{
    if (!usableAsPathComponent(name)) {
        throw std::runtime_error(fmt::format("Refusing dependency name '{}' of package '{}': {}", shownName(name),
                                             parent.package.name, pathComponentRule));
    }
    const fs::path directory = fs::path(buildConfig.packageSources) / "os" / parent.package.os / name;
    if (!fs::exists(directory)) {
        throw std::runtime_error(fmt::format("{}: dependency source directory does not exist for '{}' at '{}'", "E2",
                                             name, directory.native()));
    }
    const fs::path file = directory / "package.yml";
    if (!fs::exists(file)) {
        throw std::runtime_error(
            fmt::format("{}: package.yml does not exist for dependency '{}' at '{}'", "E3", name, file.native()));
    }
    Package package;
    package.load(file.string(), MetadataLink::followed);
    checkPathFields(package);
    return PackageTopologicalSorterTarget{package, directory.string()};
}

void PackageBuilder::build(const Package& package)
{
    checkPathFields(package);
    PackageManager manager(buildDatabaseConfig(), false);
    manager.setInstallPrefix(buildConfig.workDir);

    PackageTopologicalSorterConfig config;
    config.skipPackage = [this, &manager](const Package& candidate, bool) { return skipPackage(manager, candidate); };
    config.resolveDependency = [this](const PackageTopologicalSorterTarget& parent, const std::string& name) {
        return resolveDependency(parent, name);
    };
    const PackageTopologicalSorter sorter(config);

    const auto targets = sorter.sort(package, fs::absolute(fs::current_path()).string());
    for (const auto& target : targets) {
        buildSinglePackage(target);
    }
}

void PackageBuilder::buildSinglePackage(const PackageTopologicalSorterTarget& target)
{
    const std::string key = PackageTopologicalSorter::packageKey(target.package);
    if (builtPackages.count(key) != 0) {
        return;
    }
    const WorkingDirectoryGuard enter(target.path);
    try {
        cleanBuildArtifacts(target.package);
        compile(target.package);
        createPackageFile(target.package);
        // The build database's record is what counts a package as built, in this run
        // and the next: it is written only once the archive is in the repository.
        deployPackageToRepo(target.package);
        installPackageIntoBuildFs(target.package);
        fs::remove(packageFileName(target.package));
        if (!keepDist) {
            cleanPackageDistDir();
        }
    } catch (...) {
        printPackageBuildFailureReport(target.package.name);
        throw;
    }
    builtPackages.insert(key);
}

void PackageBuilder::cleanBuildArtifacts(const Package& package)
{
    removeBuildTree(HardCfg::packageSubDir);
    // Removing a link deletes the link alone, but what lies behind one among the parents
    // would go.
    refuseLinksBelow(buildConfig.workDir, HardCfg::chrootBuildHome);
    removeBuildTree(buildHomeDir / HardCfg::packageSubDir);
    fs::remove(packageFileName(package));
    removeBuildTree(buildHomeDir);
}

void PackageBuilder::installPackageIntoBuildFs(const Package& package) const
{
    // Installed while nothing is mounted in the build filesystem: a package's files
    // below dev would otherwise land in the host's /dev, those below proc, sys or run
    // on those file systems. The build filesystem is mounted again afterwards as it was.
    const bool mounted = !mountPointsBelow(buildConfig.workDir, false).empty();
    const bool remount = mounted && isBuildFsMounted();
    auto mountAgain = [this, remount] {
        if (remount) {
            const Interruption::Deferral toTheEnd;
            runBuildFsScript(scriptsDir / "mount-build-chroot", {buildConfig.workDir}, false);
        }
    };
    if (mounted) {
        const Interruption::Deferral toTheEnd;
        unmountRuntimeFilesystems(scriptsDir, buildConfig.workDir);
    }
    try {
        PackageManager manager(buildDatabaseConfig(), false);
        manager.setInstallPrefix(buildConfig.workDir);
        manager.install(packageFileName(package), false);
    } catch (...) {
        mountAgain();
        throw;
    }
    mountAgain();
}

void PackageBuilder::deployPackageToRepo(const Package& package)
{
    const fs::path directory = fs::path(buildConfig.packageRepo) / package.os / package.name / package.version;
    fs::create_directories(directory);
    const std::string archive = packageFileName(package);
    publishFile(archive, directory / archive);
}

void PackageBuilder::printPackageBuildFailureReport(const std::string& name)
{
    std::cerr << "Build report [R2]: package build failed: " << name << std::endl;
}

void PackageBuilder::cleanPackageDistDir() const
{
    removeBuildTree(HardCfg::packageSubDir);
}

// ---------------------------------------------------------------------------
// Compile and pack

void PackageBuilder::compile(const Package&)
{
    std::cerr << "building..." << std::endl;
    auto variables = createScriptVariables();
    setEnvironmentVariables(variables);
    std::cerr << "pwd1 : " << fs::current_path().native() << std::endl;
    prepareBuildDir();
    std::cerr << "pwd : " << fs::current_path().native() << std::endl;
    std::cerr << "buildDir : " << buildDir << std::endl;

    const std::string command = fmt::format("mkdir -p {} && cd {} && ../build.sh", variables[ScriptVariableNames::distDir],
                                            variables[ScriptVariableNames::buildDir] + "/src");
    std::cerr << "cmd: " << command << std::endl;

    const ShellConfig inChroot = createShellConfig(true);
    const ShellResult result = [&] {
        try {
            return Shell::run(command, inChroot);
        } catch (...) {
            // Stopped by a signal, build.sh has ended too: what it started outside its
            // session must not outlive the run when the build filesystem is kept.
            stopProcessesRootedIn(buildConfig.workDir);
            throw;
        }
    }();
    std::cerr << result << std::endl;
    // What build.sh started in a session of its own is stopped as well, before anything
    // is packed; then whatever it left mounted in the build tree is seen.
    stopProcessesRootedIn(buildConfig.workDir);
    if (const auto mounts = mountPointsBelow(buildHomeDir, true); !mounts.empty()) {
        throw std::runtime_error(
            fmt::format("The build left a file system mounted at '{}'", mounts.front().native()));
    }
    if (result.exitCode != 0) {
        throw std::runtime_error("Build failed");
    }
}

void PackageBuilder::createPackageFile(const Package& package)
{
    std::cerr << "creating package file ..." << std::endl;
    std::cerr << "pwd ..." << fs::current_path() << std::endl;
    fs::create_directories(HardCfg::packageSubDir);
    const fs::path staged = buildHomeDir / HardCfg::packageSubDir;
    std::cerr << "copy: " << staged << " -> " << HardCfg::packageSubDir << std::endl;
    refuseLinksBelow(buildConfig.workDir, HardCfg::chrootBuildHome / HardCfg::packageSubDir);
    copyFiles(staged, fs::current_path() / HardCfg::packageSubDir);
    // The staged tree came from build.sh: a link it left at this name would have the
    // package's description written over whatever it names.
    refuseLinksBelow(fs::current_path(), HardCfg::packageSubDir / "package.yml");
    fs::copy_file("package.yml", HardCfg::packageSubDir / "package.yml", fs::copy_options::overwrite_existing);
    stripDebugFromPackage();

    const std::string command = "tar -cjf " + shellQuote(packageFileName(package)) + " -C dist .";
    // A fixed pause between staging and packing belongs to the build pipeline.
    Interruption::sleepFor(std::chrono::seconds(5));

    const ShellResult result = Shell::run(command, createShellConfig(false));
    if (result.exitCode != 0) {
        throw std::runtime_error("Package creation failed");
    }
}

void PackageBuilder::prepareBuildDir() const
{
    removeBuildTree(buildDir);
    fs::create_directories(buildDir);
    copyFiles("src", buildDir / "src");
    fs::copy_file("build.sh", buildDir / "build.sh", fs::copy_options::overwrite_existing);
    fs::permissions(buildDir / "build.sh", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    fs::copy_file("package.yml", buildDir / "package.yml", fs::copy_options::overwrite_existing);
}

void PackageBuilder::copyFiles(const fs::path& source, const fs::path& destination)
{
    fs::create_directories(destination);
    for (auto entry = fs::recursive_directory_iterator(source); entry != fs::recursive_directory_iterator(); ++entry) {
        const fs::path relative = entry->path().lexically_relative(source);
        const fs::path target = destination / relative;
        try {
            const bool isLink = entry->is_symlink();
            if (isLink) {
                const fs::path text = fs::read_symlink(entry->path());
                if (fs::exists(target) || fs::is_symlink(target)) {
                    fs::remove(target);
                }
                fs::create_symlink(text, target);
            } else {
                // Never write or change modes through a link left at the target's place.
                if (fs::is_symlink(target)) {
                    fs::remove(target);
                }
                if (entry->is_directory()) {
                    fs::create_directories(target);
                } else {
                    fs::copy_file(entry->path(), target, fs::copy_options::overwrite_existing);
                }
            }

            struct stat status {};
            if (::lstat(entry->path().c_str(), &status) != 0) {
                throw fs::filesystem_error("lstat failed", entry->path(), std::error_code(errno, std::system_category()));
            }
            if (::lchown(target.c_str(), status.st_uid, status.st_gid) != 0) {
                throw fs::filesystem_error("lchown failed", target, std::error_code(errno, std::system_category()));
            }
            if (!isLink) {
                fs::permissions(target, static_cast<fs::perms>(status.st_mode & 07777), fs::perm_options::replace);
            }
        } catch (const std::exception& error) {
            std::error_code ignored;
            fs::path file = fs::absolute(entry->path(), ignored);
            if (file.empty()) {
                file = entry->path();
            }
            throw CopyFilesError(source, destination, file, error.what());
        }
    }
}

void PackageBuilder::stripDebugFromPackage() const
{
    const std::string command =
        "bash " + shellQuote(scriptsDir / "strip-debug-from-package") + " " + shellQuote(HardCfg::packageSubDir);
    const ShellResult result = Shell::run(command, createShellConfig(false));
    if (result.exitCode != 0) {
        throw std::runtime_error("strip-debug-from-package failed");
    }
}

std::map<std::string, std::string> PackageBuilder::createScriptVariables() const
{
    const fs::path chrootHome = fs::path("/") / HardCfg::chrootBuildHome;
    return {
        {ScriptVariableNames::buildDir, (chrootHome / HardCfg::buildSubdir).string()},
        {ScriptVariableNames::distDir, (chrootHome / HardCfg::packageSubDir / "files").string()},
    };
}

void PackageBuilder::setEnvironmentVariables(const std::map<std::string, std::string>& variables)
{
    for (const auto& [name, value] : variables) {
        if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
            throw SystemError::withReason(errno, "setenv " + name);
        }
    }
}

ShellConfig PackageBuilder::createShellConfig(bool inChroot) const
{
    if (inChroot && buildConfig.workDir.find_first_of(" \t\n\r\f\v") != std::string::npos) {
        // The runner splits its shell setting at white space: such a path would hand chroot
        // a different root and a different program to run.
        throw std::runtime_error(
            fmt::format("Build filesystem path must not contain white space: '{}'", buildConfig.workDir));
    }
    // "-u": a fresh fakeroot session would report every file it has not seen chowned as
    // root's, and the archive would then make a set-user-ID program of another user
    // set-user-ID root; the staged files carry on disk the owners build.sh gave them.
    ShellConfig config = ShellConfig::make(
        inChroot ? "/usr/sbin/chroot " + buildConfig.workDir + " bash --noediting" : "/usr/bin/fakeroot -u", true, true, true);
    // build.sh's result is its own status: what it leaves running must neither hold the
    // build up nor keep the build filesystem busy.
    config.stopSessionAtEnd = inChroot;
    return config;
}

std::string PackageBuilder::packageFileName(const Package& package)
{
    return packageArchiveName(package.name, package.version, package.arch);
}

} // namespace Corvane::Linux
