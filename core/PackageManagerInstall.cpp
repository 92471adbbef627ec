// Installing package archives and removing installed packages.
#include "core/PackageFileTransaction.h"
#include "core/PackageManager.h"
#include "core/VersionUtils.h"
#include "core/archive.h"
#include "core/installRoot.h"
#include "core/interruption.h"
#include "core/tempDir.h"
#include "core/writeback.h"
#include "core/workingDirectory.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

namespace fs = std::filesystem;

namespace Corvane::Linux {

namespace {

// Whether `directory` lies on the file system of `root`, or of its nearest existing
// level when it does not exist yet.
bool onOneFileSystem(const fs::path& directory, fs::path root)
{
    struct stat own {};
    if (::stat(directory.c_str(), &own) != 0) {
        return false;
    }
    for (struct stat level {};; root = root.parent_path()) {
        if (::stat(root.c_str(), &level) == 0) {
            return level.st_dev == own.st_dev;
        }
        if (root == root.parent_path()) {
            return false;
        }
    }
}

} // namespace

ShellConfig PackageManager::makeShellConfig() const
{
    return ShellConfig::make("/bin/bash", true, true, true);
}

void PackageManager::install(const std::string& archivePath, bool reinstall)
{
    const std::string archive = fs::absolute(archivePath).string();
    lockDatabase();
    std::cerr << "Installing package " << std::quoted(archive) << std::endl;

    Corvane::TempDir tempDir("cvpm-");
    std::cerr << "Extracting archive..." << std::endl;

    Corvane::WorkingDirectoryGuard workingDirectory(tempDir.path);

    {
        const std::string command = archiveExtractionCommand(archive);
        std::cerr << command << std::endl;
        // What tar writes on the installation root's file system is moved into place
        // below: it may go to disk while tar is still at work instead of all at the flush.
        std::optional<BackgroundWriteback> writeback;
        if (onOneFileSystem(tempDir.path, installPrefix ? fs::path(*installPrefix) : fs::path("/"))) {
            writeback.emplace(tempDir.path);
        }
        const ShellResult result = Corvane::Shell::run(command, makeShellConfig());
        writeback.reset();
        std::cerr << result << std::endl;
        if (result.exitCode != 0) {
            throw std::runtime_error("Package extraction failed: " + archive);
        }

        Package package;
        package.load(tempDir.path.string() + "/package.yml");

        if (const auto installed = sameOrNewerInstalledVersion(package);
            installed && (!reinstall || VersionUtils::compareVersions(*installed, package.version) != 0)) {
            std::cerr << "Skipping package " << package.name << " " << package.version << " because installed version "
                      << *installed << " is the same or newer" << std::endl;
            workingDirectory.restore();
            return;
        }

        std::optional<int> oldId;
        std::vector<std::string> oldFiles;
        if (installedVersion(package.name)) {
            oldId = findPackageId(package.name);
            oldFiles = findPackageFiles(package.name);
        }

        std::cerr << "Installing files for " << package.name << "..." << std::endl;

        PackageFileTransaction files(installPrefix);
        // The unpacked tree is this call's own and goes when it ends: its files may be
        // moved into place rather than copied.
        const std::vector<std::string>& installed =
            files.installTree(tempDir.path / "files", PackageFileTransaction::TreeUse::consume);
        if (oldId) {
            const std::set<std::string_view> kept(installed.begin(), installed.end());
            const std::unordered_set<std::string> shared = sharedFileNames(*oldId);
            for (const std::string& oldFile : oldFiles) {
                if (!kept.contains(oldFile) && !shared.contains(oldFile)) {
                    files.remove(oldFile);
                }
            }
        }
        // What is left of the unpacked tree goes before the flush: written back first, it
        // would cost the flush its writes and its removal the freeing of its blocks.
        std::error_code ignored;
        fs::remove_all(tempDir.path / "files", ignored);
        // The rows may only say "installed" once the files are on stable storage.
        files.flush();

        Interruption::throwIfRequested();
        SQLite::Transaction transaction(db());
        if (oldId) {
            removePackageRowsFromDb(*oldId);
        }
        const int packageId = savePackageIntoDb(package);
        saveFilesIntoDb(packageId, installed);
        saveDependenciesIntoDb(packageId, package.depends);

        Interruption::throwIfRequested();
        // From the database commit on nothing stops: the file commit must follow it so
        // that rows and files agree.
        transaction.commit();
        files.commit();

        std::cerr << "Installed " << package.name << " " << package.version << std::endl;
    }

    workingDirectory.restore();
}

std::vector<std::string> PackageManager::packagesToUninstall(const std::string& name) const
{
    findPackageId(name);
    std::vector<std::string> result;
    std::unordered_set<std::string> visited;
    appendPackagesToUninstall(name, result, visited);
    return result;
}

void PackageManager::appendPackagesToUninstall(const std::string& name, std::vector<std::string>& result,
                                               std::unordered_set<std::string>& visited) const
{
    // Depth first, dependents before the package they need, with a stack of its own: the
    // chain of dependents is as deep as the database makes it.
    struct Level {
        std::string name;
        std::vector<std::string> dependents;
        std::size_t next = 0;
    };
    std::vector<Level> stack;
    const auto enter = [&](const std::string& package) {
        if (!visited.insert(package).second) {
            return;
        }
        std::vector<std::string> dependents = findDirectDependents(package);
        std::sort(dependents.begin(), dependents.end());
        stack.push_back(Level{package, std::move(dependents)});
    };
    enter(name);
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next < level.dependents.size()) {
            // `level` may move when the stack grows.
            const std::string dependent = level.dependents[level.next++];
            enter(dependent);
            continue;
        }
        result.push_back(std::move(level.name));
        stack.pop_back();
    }
}

void PackageManager::uninstall(const std::string& name)
{
    lockDatabase();
    for (const std::string& package : packagesToUninstall(name)) {
        Interruption::throwIfRequested();
        uninstallSingle(package);
    }
}

namespace {

// The removal's view of the installation root: each recorded path resolved inside it,
// so a link among the recorded directories never leads the removal out of the root.
class RemovalRoot {
public:
    explicit RemovalRoot(const std::optional<std::string>& installPrefix)
        : prefix(installPrefix)
        , root(prefix)
        , parents(root)
    {
        // A root that does not exist holds nothing to remove.
        exists = root.open(false);
    }

    // The full path of a recorded one, for messages.
    fs::path shown(const std::string& relative) const { return InstallPaths::destination(prefix, relative); }

    // The directory `parent` of the recorded path `relative`, or -1 with errno set:
    // missing (nothing there: ENOENT or ENOTDIR), or out of reach inside the root, which
    // is reported as a line and left alone.
    int directoryOf(const std::string& parent, const std::string& relative)
    {
        if (!exists) {
            errno = ENOENT;
            return -1;
        }
        const int directory = parents.get(parent);
        if (directory >= 0 || errno == ENOENT || errno == ENOTDIR) {
            return directory;
        }
        if (root.confined() && unreachableInRoot(errno)) {
            const int error = errno;
            std::cerr << "Leaving '" << shown(relative).string()
                      << "' in place: it cannot be reached inside the installation root '" << root.path().string()
                      << "' (" << unreachableReason(error) << ")" << std::endl;
            errno = error;
            return -1;
        }
        throwFileError("status", shown(relative), errno);
    }

    // Whether `relative` names a directory, following a final link inside the root, and
    // when asked whether that directory is empty. A link that cannot be followed there
    // (dangling, looping, leading out) is no directory: it is removed as a link.
    bool followsToDirectory(const std::string& relative, bool* empty = nullptr) const
    {
        FileDescriptor target = root.openBelow(relative, O_RDONLY | O_DIRECTORY);
        if (!target.valid()) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EXDEV || errno == EAGAIN) {
                return false;
            }
            throwFileError("status", shown(relative), errno);
        }
        if (empty != nullptr) {
            *empty = isEmpty(std::move(target));
        }
        return true;
    }

private:
    static bool isEmpty(FileDescriptor directory)
    {
        const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(directory.get()), ::closedir);
        if (!stream) {
            return false;
        }
        // The stream owns the descriptor from here.
        directory.release();
        while (const dirent* entry = ::readdir(stream.get())) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                return false;
            }
        }
        return true;
    }

    std::optional<std::string> prefix;
    InstallRoot root;
    DirectoryCache parents;
    bool exists = false;
};

} // namespace

void PackageManager::uninstallSingle(const std::string& name)
{
    const int packageId = findPackageId(name);
    const std::vector<std::string> fileNames = findPackageFiles(name);
    // Asked once for the whole package: one query per file would cost more than the
    // removal of the file itself.
    const std::unordered_set<std::string> shared = sharedFileNames(packageId);
    RemovalRoot root(installPrefix);

    // Relative paths of the directories to try. Descending order puts every directory
    // before its parents; the set drops repeats.
    std::set<std::string, std::greater<>> directories;
    // Relative parents whose whole chain up to the first element is collected already,
    // and the last of them: consecutive files mostly share it.
    std::unordered_set<std::string> collectedParents;
    std::string lastCollected;
    // The package's own links that led to a directory when the files were removed.
    std::unordered_set<std::string> recordedLinks;
    for (const std::string& fileName : fileNames) {
        // The pass stops between two files; the package's rows stay.
        Interruption::throwIfRequested();
        if (shared.contains(fileName)) {
            continue;
        }
        const auto [parent, base] = splitRelative(fileName);
        const auto collectParents = [&, &parent = parent] {
            if (parent != lastCollected) {
                for (std::string level = parent; !level.empty() && collectedParents.insert(level).second;
                     level = splitRelative(level).first) {
                    directories.insert(level);
                }
                lastCollected = parent;
            }
        };
        // A file that is gone already (an earlier removal was stopped after it) still
        // has its directories tried: that removal may have emptied them.
        const int directory = root.directoryOf(parent, fileName);
        if (directory < 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                collectParents();
            }
            continue;
        }
        struct stat own {};
        if (::fstatat(directory, base.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                collectParents();
                continue;
            }
            throwFileError("status", root.shown(fileName), errno);
        }
        if (S_ISDIR(own.st_mode) || (S_ISLNK(own.st_mode) && root.followsToDirectory(fileName))) {
            directories.insert(fileName);
            if (S_ISLNK(own.st_mode)) {
                recordedLinks.insert(fileName);
                // The link may be all its directory holds, and it goes in the directory
                // pass: its directories are tried after it.
                collectParents();
            }
            continue;
        }
        collectParents();
        if (::unlinkat(directory, base.c_str(), 0) != 0 && errno != ENOENT) {
            throwFileError("remove", root.shown(fileName), errno);
        }
    }

    // What became of one directory entry in a pass: removed, left for good, or left for
    // now (a directory that still holds something, a link whose directory does).
    enum class Outcome { removed, settled, left };
    const auto tryRemove = [&](const std::string& relative) {
        const auto [parent, base] = splitRelative(relative);
        const int directory = root.directoryOf(parent, relative);
        if (directory < 0) {
            return Outcome::settled;
        }
        // An empty directory goes at once; rmdir refuses the others and what is no
        // directory, which only then is looked at. A mount point stays, as a directory
        // that is not empty does.
        if (::unlinkat(directory, base.c_str(), AT_REMOVEDIR) == 0) {
            return Outcome::removed;
        }
        if (errno == ENOTEMPTY || errno == EEXIST) {
            return Outcome::left;
        }
        if (errno == ENOENT || errno == EBUSY) {
            return Outcome::settled;
        }
        if (errno != ENOTDIR) {
            throwFileError("remove", root.shown(relative), errno);
        }
        struct stat own {};
        if (::fstatat(directory, base.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                return Outcome::settled;
            }
            throwFileError("status", root.shown(relative), errno);
        }
        if (!S_ISLNK(own.st_mode)) {
            return Outcome::settled;
        }
        // A link to a directory goes, as a link, once that directory is empty; one that
        // the package recorded goes too once it no longer leads to a directory inside
        // the root (its directory went before it, or it is dangling now).
        if (bool empty = false; root.followsToDirectory(relative, &empty)) {
            if (!empty) {
                return Outcome::left;
            }
        } else if (!recordedLinks.contains(relative)) {
            return Outcome::settled;
        }
        if (::unlinkat(directory, base.c_str(), 0) != 0 && errno != ENOENT) {
            throwFileError("remove", root.shown(relative), errno);
        }
        return Outcome::removed;
    };

    std::vector<std::string> pending;
    for (const std::string& relative : directories) {
        if (!hasOtherFileOwners(relative, packageId)) {
            pending.push_back(relative);
        }
    }
    // A recorded link comes before what it points to when that sorts after it, or
    // holds directories that do ("posix/America" -> "../America"): while such a link is
    // left and the last pass removed something, what is left is tried again.
    for (bool again = true; again;) {
        bool removedAny = false;
        bool linkLeft = false;
        std::vector<std::string> left;
        for (const std::string& relative : pending) {
            switch (tryRemove(relative)) {
            case Outcome::removed:
                removedAny = true;
                break;
            case Outcome::left:
                linkLeft = linkLeft || recordedLinks.contains(relative);
                left.push_back(relative);
                break;
            case Outcome::settled:
                break;
            }
        }
        pending = std::move(left);
        again = removedAny && linkLeft;
    }

    // Only the row deletion is transactional. A transaction around the passes would hold
    // the database's shared lock while the files are removed, and every other process's
    // commit would wait for it, beyond its bounded wait.
    SQLite::Transaction transaction(db());
    removePackageRowsFromDb(packageId);
    transaction.commit();
}

} // namespace Corvane::Linux
