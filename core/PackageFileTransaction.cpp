/*
 * Puts an unpacked package tree into an installation root, or takes installed files out of it, so
 * that the whole change can still be undone. New files are staged under hidden names beside their
 * destination and renamed into place, while replaced or removed files are renamed aside as
 * backups. Each step goes into a journal held in memory. A caller runs installTree or remove, then
 * flush if the data must be on disk, then commit, which deletes the backups. A transaction
 * destroyed without commit walks the journal backwards and restores what was there.
 */
#include "core/PackageFileTransaction.h"

#include "core/interruption.h"
#include "core/systemError.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace Corvane::Linux {

namespace InstallPaths {

// No root means the running system's own "/". With root "/srv/x", "usr/bin/a" becomes
// "/srv/x/usr/bin/a". The path must not start with a slash: joining an absolute path would discard
// the base and leave the root.
fs::path destination(const std::optional<std::string>& root, const fs::path& relativePath)
{
    const fs::path base = root ? fs::path(*root) : fs::path("/");
    return base / relativePath;
}

} // namespace InstallPaths

namespace {

// The path serves the error message alone; the lookup itself goes through the directory descriptor
// and the name.
std::string readLinkAt(int directory, const std::string& name, const fs::path& path)
{
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(directory, name.c_str(), target.data(), target.size());
        if (n < 0) {
            throwFileError("cannot read package link", path, errno);
        }
        // readlinkat cuts a long target off without an error, so a result that fills the buffer
        // may be incomplete. A target of exactly 256 bytes is therefore read again with 512 before
        // it is believed.
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

} // namespace

// Builds an entry's full paths on demand, so that an install without errors does not pay for them.
// It holds references: the tree root, the root and the entry must outlive it, and installEntry
// moves the entry's path away at its very end, after which no path may be asked for.
struct PackageFileTransaction::EntryPaths {
    const fs::path& treeRoot;
    const std::optional<std::string>& root;
    const std::string& relative;

    // Each keeps errno, which the message that asks for the path is about.
    fs::path source() const { return keepingErrno([&] { return treeRoot / relative; }); }
    fs::path target() const { return keepingErrno([&] { return InstallPaths::destination(root, relative); }); }
    fs::path stagedPath(const std::string& staged) const
    {
        return keepingErrno([&] { return InstallPaths::destination(root, relative).parent_path() / staged; });
    }

private:
    // Callers pass a path and errno as arguments of one call, and the order in which arguments are
    // evaluated is not fixed. Building the path may allocate and change errno, so it is saved and
    // put back.
    template <typename Make>
    static fs::path keepingErrno(Make make)
    {
        const int saved = errno;
        fs::path path = make();
        errno = saved;
        return path;
    }
};

// Fills a staged file with the contents, owner and bits of an unpacked one. On failure it throws
// and leaves the partial staged file to installEntry, which deletes it.
void PackageFileTransaction::copyRegularFile(int sourceDir, const std::string& name, int targetDir,
                                             const std::string& staged, const EntryPaths& paths)
{
    // Contents, owner and bits go through the open descriptors: one lookup for each
    // side instead of one per step.
    FileDescriptor in(::openat(sourceDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) {
        throwFileError("cannot open package file", paths.source(), errno);
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        throw SystemError::withReason(errno, "Unable to read package file metadata: " + paths.source().string());
    }
    // Checked on the open descriptor, so the answer is about the very file that is going to be
    // read.
    if (!S_ISREG(st.st_mode)) {
        throwFileError("cannot copy package file", paths.source(), ENOTSUP);
    }
    // O_EXCL refuses a name that already exists instead of overwriting it. Mode 0600 keeps the
    // contents from other users until the final owner and bits are set below.
    FileDescriptor out(::openat(targetDir, staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) {
        throwFileError("cannot create staged file", paths.stagedPath(staged), errno);
    }
    // The unpacked file does not change while it is copied, so its size ends the copy
    // without one more call to find the end.
    off_t remaining = st.st_size;
    // The kernel copies the data itself where it can. The first error that says it cannot for this
    // pair of files switches the rest of the copy to read and write. Both ways use the
    // descriptors' own offsets, so the switch goes on where the last successful step ended.
    bool useRange = true;
    std::vector<char> buffer;
    while (remaining > 0) {
        ssize_t n = -1;
        if (useRange) {
            n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<size_t>(remaining), 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                useRange = false;
                continue;
            }
        } else {
            buffer.resize(1 << 16);
            n = ::read(in.get(), buffer.data(), buffer.size());
            // write may take fewer bytes than offered, so the block is offered again from where it
            // stopped. If 65536 bytes were read and 40000 written, the next call offers the
            // remaining 25536.
            for (ssize_t written = 0; n > 0 && written < n;) {
                const ssize_t w = ::write(out.get(), buffer.data() + written, static_cast<size_t>(n - written));
                if (w < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    throwFileError("cannot write staged file", paths.stagedPath(staged), errno);
                }
                written += w;
            }
        }
        // The source ended before its recorded size. Without this exit the loop would never
        // finish, since remaining would no longer fall.
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwFileError("cannot copy package file", paths.source(), errno);
        }
        remaining -= n;
    }
    // chown clears set-user-ID and set-group-ID, so the bits are applied afterwards.
    if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
        throw SystemError::withReason(errno,
                                      "Unable to set package file ownership: " + paths.stagedPath(staged).string());
    }
    // The mask keeps the permission, set-ID and sticky bits and drops the file type: 0104755
    // becomes 04755. Unlike the mode given to openat, fchmod is not reduced by the umask.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) {
        throwFileError("cannot set permissions", paths.stagedPath(staged), errno);
    }
    // Closed by hand because some file systems report a failed write no earlier than at close, and
    // a destructor could not pass that on.
    if (out.close() != 0) {
        throwFileError("cannot write staged file", paths.stagedPath(staged), errno);
    }
}

namespace {

// Path order element by element: as if "/" were lower than every other byte, so that a
// directory precedes its contents and a/b precedes a-b.
bool pathLess(const std::string& a, const std::string& b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The first differing byte decides. For "a/b" and "a-b" that is "/" against "-"; in plain
        // byte order "-" (0x2d) would come before "/" (0x2f), and entries below a would be
        // separated from it.
        if (a[i] != b[i]) {
            if (a[i] == '/') {
                return true;
            }
            if (b[i] == '/') {
                return false;
            }
            // Compared as unsigned, so bytes from 0x80 up, as in UTF-8 names, sort after ASCII
            // whether char is signed or not.
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        }
    }
    // One path is a prefix of the other here, so the shorter goes first: "usr" before "usr/bin".
    return a.size() < b.size();
}

} // namespace

PackageFileTransaction::PackageFileTransaction(std::optional<std::string> installationRoot)
    : root(std::move(installationRoot))
    , pid(static_cast<long>(::getpid()))
    , installRoot(root)
{
}

// This is how an exception anywhere between the first change and commit undoes the work: unwinding
// destroys the transaction. After commit there is nothing left to undo.
PackageFileTransaction::~PackageFileTransaction()
{
    if (!committed) {
        rollback();
    }
}

fs::path PackageFileTransaction::destination(const fs::path& relativePath) const
{
    return InstallPaths::destination(root, relativePath);
}

// Opens the root once, on first need. Directory levels that had to be made for the root itself are
// journaled without a relative path, since they cannot be named from inside the root; rollback
// removes those by their full path.
void PackageFileTransaction::openRoot()
{
    if (installRoot.isOpen()) {
        return;
    }
    std::vector<fs::path> created;
    installRoot.open(true, &created);
    for (fs::path& level : created) {
        createdDirectories.push_back(CreatedDirectory{std::move(level), std::nullopt});
    }
    rememberDevice(installRoot.descriptor());
}

// Keeps one descriptor for each file system the transaction touches, told apart by device number,
// so that flush syncs each of them once. If the directory cannot be opened for reading, the
// invalid descriptor is stored all the same, and flush takes it as the sign to sync everything.
void PackageFileTransaction::rememberDevice(int directory)
{
    struct stat st {};
    if (::fstat(directory, &st) != 0) {
        throwFileError("cannot read directory status", installRoot.path(), errno);
    }
    for (const auto& [device, descriptor] : devices) {
        if (device == st.st_dev) {
            return;
        }
    }
    // syncfs needs a descriptor opened for reading, which the O_PATH one is not.
    devices.emplace_back(st.st_dev, FileDescriptor(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

// Gives the descriptor of a directory below the root, or a negative value with the reason in
// errno, which callers read at once. The device is looked up just for newly opened directories,
// which saves an fstat for each further file in the same one.
int PackageFileTransaction::targetDirectory(const std::string& relative)
{
    bool opened = false;
    const int directory = targets.get(relative, &opened);
    if (opened) {
        rememberDevice(directory);
    }
    return directory;
}

// Remembers the last directory opened, because sorted entries often share their parent. The
// descriptor stays owned by this object and is replaced by the next call for another directory, so
// callers must not keep it or close it.
int PackageFileTransaction::sourceDirectory(const fs::path& treeRoot, const std::string& relative)
{
    if (!cachedSource || *cachedSource != relative) {
        // The unpacked tree is this process's own; its directories are real ones, as
        // the walk listed them.
        const fs::path path = treeRoot / relative;
        sourceFd.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!sourceFd.valid()) {
            // Forgotten on failure, so that a later call for the old path does not take the now
            // invalid descriptor for a cached one.
            cachedSource.reset();
            throwFileError("cannot open package directory", path, errno);
        }
        cachedSource = relative;
    }
    return sourceFd.get();
}

// Callers go on as if the directory were open once this call is behind them, so it has to throw on
// both roads. In a confined root, errors that mean the path cannot be reached inside it get a
// message that names the root.
void PackageFileTransaction::throwDirectoryError(const std::string& relative, int error) const
{
    const fs::path path = destination(relative);
    if (installRoot.confined() && unreachableInRoot(error)) {
        throw SystemError(error, fmt::format("'{}' cannot be reached inside the installation root '{}' ({})",
                                             path.string(), installRoot.path().string(), unreachableReason(error)));
    }
    throwFileError("cannot open directory", path, error);
}

// Makes sure a directory exists below the root, creating missing parents first. For "usr/share/x"
// in an empty root it calls itself for "usr/share" and then "usr", so the three are created and
// journaled outermost first. Rollback relies on that order when it removes them from the back.
void PackageFileTransaction::ensureDirectory(const std::string& relative)
{
    // Many files in a row can share a directory; this spares them the repeated lookups.
    if (lastEnsuredDirectory && *lastEnsuredDirectory == relative) {
        return;
    }
    openRoot();
    if (!relative.empty()) {
        const auto [parent, name] = splitRelative(relative);
        int directory = targetDirectory(parent);
        if (directory < 0) {
            // A missing parent can be created. ENOTDIR also goes on to the recursive call, which
            // reaches the component that is in the way and names it in its error.
            if (errno != ENOENT && errno != ENOTDIR) {
                throwDirectoryError(parent, errno);
            }
            ensureDirectory(parent);
            directory = targetDirectory(parent);
            if (directory < 0) {
                throwDirectoryError(parent, errno);
            }
        }
        struct stat st {};
        // Links are not followed, so a symbolic link at this place is refused like a file, even if
        // it points to a directory.
        if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                throw std::runtime_error(fmt::format("Cannot create directory because destination '{}' is not a directory",
                                                     destination(relative).string()));
            }
        } else if (errno == ENOENT) {
            // The umask may narrow this mode. For directories that the package lists,
            // copyDirectoryPermissions sets the exact bits afterwards.
            if (::mkdirat(directory, name.c_str(), 0777) != 0) {
                throwFileError("cannot create directory", destination(relative), errno);
            }
            createdDirectories.push_back(CreatedDirectory{destination(relative), relative});
        } else {
            throwFileError("cannot read directory status", destination(relative), errno);
        }
    }
    lastEnsuredDirectory = relative;
}

// For name "a.conf", tag "new", process 42 and value 0 this gives ".a.conf.cvpm-new-42-0". The
// journal needs to store just the value, since the rest can be formed again at commit or rollback;
// changing the format or the pid in between would lose the backups.
std::string PackageFileTransaction::siblingName(const std::string& name, const char* tag, std::uint64_t value) const
{
    return fmt::format(".{}.cvpm-{}-{}-{}", name, tag, pid, value);
}

// Finds a value whose sibling name is free. The counter does not go back, so one transaction does
// not hand out a value twice; the check skips names already on disk, such as those left by an
// earlier process with the same id.
std::uint64_t PackageFileTransaction::temporarySibling(int directory, const std::string& name, const char* tag)
{
    for (;;) {
        const std::uint64_t value = tempCounter++;
        struct stat st {};
        if (::fstatat(directory, siblingName(name, tag, value).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return value;
        }
    }
}

// Renames the unpacked file to its staged name, which avoids copying its data. False means that
// nothing was changed and the caller must copy instead; real failures throw.
bool PackageFileTransaction::moveRegularFile(int sourceDir, const std::string& name, int targetDir,
                                             const std::string& staged, const EntryPaths& paths)
{
    if (treeUse != TreeUse::consume || !moving) {
        return false;
    }
    struct stat st {};
    if (::fstatat(sourceDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        throw SystemError::withReason(errno, "Unable to read package file metadata: " + paths.source().string());
    }
    // A file with more names in the tree stays there: each installed name gets its own
    // copy, as it would without the move.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        return false;
    }
    // The unpacked file already has the owner, group and bits that a copy would be given.
    if (::renameat2(sourceDir, name.c_str(), targetDir, staged.c_str(), RENAME_NOREPLACE) != 0) {
        // The tree is on another file system, or the flag is not supported. Later files would most
        // likely meet the same, so the move is given up for them too and they go straight to the
        // copy.
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS) {
            moving = false;
            return false;
        }
        throwFileError("cannot create staged file", paths.stagedPath(staged), errno);
    }
    // Installed files carry the time of their install, as copies do.
    if (::utimensat(targetDir, staged.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
        throwFileError("cannot set times", paths.stagedPath(staged), errno);
    }
    return true;
}

// Gives an installed directory the owner and bits of the unpacked one. When the directory was
// there before, its old attributes are journaled; a new one needs no record, because rollback
// removes it whole.
void PackageFileTransaction::copyDirectoryPermissions(int sourceDir, int targetDir, const std::string& name,
                                                      const EntryPaths& paths, bool existed)
{
    struct stat st {};
    if (::fstatat(sourceDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        throw SystemError::withReason(errno, "Unable to read package file metadata: " + paths.source().string());
    }
    // Owner and bits are set on the directory itself, opened without following a link,
    // so a link put in its place cannot redirect them.
    FileDescriptor directory(::openat(targetDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) {
        throwFileError("cannot open directory", paths.target(), errno);
    }
    if (existed) {
        struct stat old {};
        if (::fstat(directory.get(), &old) != 0) {
            throwFileError("cannot read directory status", paths.target(), errno);
        }
        if (old.st_uid != st.st_uid || old.st_gid != st.st_gid || (old.st_mode & 07777) != (st.st_mode & 07777)) {
            // Journaled before the change, so that a rollback can always put it back.
            changedDirectories.push_back(
                DirectoryAttributes{paths.relative, old.st_uid, old.st_gid, old.st_mode & 07777});
        }
    }
    // chown clears set-user-ID and set-group-ID, so the bits are applied afterwards.
    if (::fchown(directory.get(), st.st_uid, st.st_gid) != 0) {
        throw SystemError::withReason(errno, "Unable to set package file ownership: " + paths.target().string());
    }
    if (::fchmod(directory.get(), st.st_mode & 07777) != 0) {
        throwFileError("cannot set permissions", paths.target(), errno);
    }
}

// Installs one entry. A directory is created if needed and given its attributes. A file or link is
// prepared completely under a staged name first, so a failure up to then leaves the existing
// destination untouched; after that, the old file moves aside, the new one takes its name and the
// journal gets its record.
void PackageFileTransaction::installEntry(TreeEntry& entry, const fs::path& treeRoot)
{
    // Each entry is installed whole or not at all, so a stop between two is clean.
    Interruption::throwIfRequested();

    const auto [parent, name] = splitRelative(entry.relative);
    const EntryPaths paths{treeRoot, root, entry.relative};

    if (entry.type == fs::file_type::directory) {
        const std::size_t createdBefore = createdDirectories.size();
        ensureDirectory(entry.relative);
        // ensureDirectory adds a record for what it creates, so an unchanged count means that the
        // directory was there already.
        const bool existed = createdDirectories.size() == createdBefore;
        const int directory = targetDirectory(parent);
        if (directory < 0) {
            throwDirectoryError(parent, errno);
        }
        copyDirectoryPermissions(sourceDirectory(treeRoot, parent), directory, name, paths, existed);
        return;
    }

    ensureDirectory(parent);
    const int directory = targetDirectory(parent);
    if (directory < 0) {
        throwDirectoryError(parent, errno);
    }
    struct stat targetStatus {};
    // The status is that of the name itself: a link to a directory does not count as a directory
    // and is moved aside like a file.
    const bool targetExists = ::fstatat(directory, name.c_str(), &targetStatus, AT_SYMLINK_NOFOLLOW) == 0;
    if (targetExists && S_ISDIR(targetStatus.st_mode)) {
        throw std::runtime_error(fmt::format("Cannot install file '{}' because destination '{}' is an existing directory",
                                             entry.relative, paths.target().string()));
    }

    const std::string staged = siblingName(name, "new", temporarySibling(directory, name, "new"));
    // The staged file is not in the journal yet, so rollback would not find it. Each failure in
    // this block must delete it here.
    try {
        const int sourceDir = sourceDirectory(treeRoot, parent);
        if (entry.type == fs::file_type::symlink) {
            // The link is copied as it stands: its target text is neither followed nor
            // re-rooted.
            const std::string linkTarget = readLinkAt(sourceDir, name, paths.source());
            if (::symlinkat(linkTarget.c_str(), directory, staged.c_str()) != 0) {
                throwFileError("cannot create staged link", paths.stagedPath(staged), errno);
            }
            struct stat st {};
            if (::fstatat(sourceDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                throw SystemError::withReason(errno,
                                              "Unable to read package file metadata: " + paths.source().string());
            }
            // The owner is set on the link, not on the file it names.
            if (::fchownat(directory, staged.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
                throw SystemError::withReason(
                    errno, "Unable to set package symlink ownership: " + paths.stagedPath(staged).string());
            }
        } else if (entry.type == fs::file_type::regular) {
            // Tried in this order because a refused move leaves the source in place for the copy.
            if (!moveRegularFile(sourceDir, name, directory, staged, paths)) {
                copyRegularFile(sourceDir, name, directory, staged, paths);
            }
        } else {
            // Device nodes, pipes and sockets cannot be copied as contents; opening a pipe
            // would even block the install.
            throwFileError("cannot copy package file", paths.source(), ENOTSUP);
        }
    } catch (...) {
        ::unlinkat(directory, staged.c_str(), 0);
        throw;
    }

    std::optional<std::uint64_t> backup;
    if (targetExists) {
        // Renaming keeps the old file's contents, owner and times as they are, and needs no space
        // for a second copy.
        const std::uint64_t value = temporarySibling(directory, name, "old");
        if (::renameat(directory, name.c_str(), directory, siblingName(name, "old", value).c_str()) != 0) {
            // Saved first, because the clean-up call may overwrite errno before the error is
            // reported.
            const int error = errno;
            ::unlinkat(directory, staged.c_str(), 0);
            throwFileError("cannot move aside", paths.target(), error);
        }
        backup = value;
    }

    // The staged name is in the same directory, so this is a rename within one file system: the
    // new file appears under its name complete.
    if (::renameat(directory, staged.c_str(), directory, name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(directory, staged.c_str(), 0);
        // No record exists for this entry yet, so the old file must be put back here rather than
        // by rollback.
        if (backup) {
            ::renameat(directory, siblingName(name, "old", *backup).c_str(), directory, name.c_str());
        }
        throwFileError("cannot install", paths.target(), error);
    }

    // The record refers to its path by index, taken before the path is added: with two files
    // installed so far it is 2. installTree reserved room in both lists, so neither push_back has
    // to allocate, and memory running out cannot leave an installed file without a record.
    changes.push_back(Change{static_cast<std::uint32_t>(installed.size()), true, backup});
    // The walk's copy of the path is not needed any more.
    installed.push_back(std::move(entry.relative));
}

// Installs all directories and then all files below treeRoot and returns the installed files and
// links, without the directories. The returned list belongs to the transaction and also holds the
// files of earlier calls. If treeRoot is not a directory, nothing is installed and the list comes
// back as it was.
const std::vector<std::string>& PackageFileTransaction::installTree(const fs::path& treeRoot, TreeUse use)
{
    treeUse = use;
    struct stat rootStatus {};
    if (::lstat(treeRoot.c_str(), &rootStatus) == 0 && S_ISLNK(rootStatus.st_mode)) {
        // Followed, the link would install whatever directory it names, from anywhere.
        throw std::runtime_error(
            fmt::format("The package's files directory '{}' is a symbolic link, not a directory", treeRoot.string()));
    }
    if (!fs::is_directory(treeRoot)) {
        return installed;
    }

    // With the slash added, cutting the prefix leaves a relative path: "/tmp/t/files/usr/bin/a"
    // becomes "usr/bin/a".
    std::string rootPrefix = treeRoot.native();
    if (!rootPrefix.ends_with('/')) {
        rootPrefix += '/';
    }
    std::vector<TreeEntry> directories;
    std::vector<TreeEntry> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(treeRoot)) {
        // The walk knows each entry's own type already; asking again would cost a call.
        fs::file_type type = fs::file_type::symlink;
        // Asked first because is_directory and is_regular_file follow links: a link to a directory
        // would otherwise be installed as a directory.
        if (!entry.is_symlink()) {
            type = entry.is_directory() ? fs::file_type::directory
                   : entry.is_regular_file() ? fs::file_type::regular
                                             : fs::file_type::unknown;
        }
        const std::string& full = entry.path().native();
        TreeEntry item{full.starts_with(rootPrefix) ? full.substr(rootPrefix.size())
                                                    : entry.path().lexically_relative(treeRoot).generic_string(),
                       type};
        (type == fs::file_type::directory ? directories : files).push_back(std::move(item));
    }

    const auto byPath = [](const TreeEntry& a, const TreeEntry& b) { return pathLess(a.relative, b.relative); };
    std::sort(directories.begin(), directories.end(), byPath);
    // Sorting makes the order independent of the file system's listing and brings neighbours
    // together, which the remembered directories profit from.
    std::sort(files.begin(), files.end(), byPath);

    installed.reserve(installed.size() + files.size());
    changes.reserve(changes.size() + files.size());
    // Parents sort before their contents, so each directory has its own attributes journaled and
    // set before anything is put below it.
    for (auto& entry : directories) {
        installEntry(entry, treeRoot);
    }
    // Gives the memory back before the files, usually the larger part, are installed.
    directories.clear();
    directories.shrink_to_fit();
    for (auto& entry : files) {
        installEntry(entry, treeRoot);
    }
    return installed;
}

// Takes a file or link away by renaming it to a backup; commit deletes it for good. A missing
// root, parent or file is not an error, and a directory is left alone; in those cases nothing is
// journaled.
void PackageFileTransaction::remove(const std::string& relativePath)
{
    if (!installRoot.isOpen() && !installRoot.open(false)) {
        return;
    }
    const auto [parent, name] = splitRelative(relativePath);
    const int directory = targetDirectory(parent);
    if (directory < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return;
        }
        throwDirectoryError(parent, errno);
    }
    struct stat st {};
    if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
        return;
    }
    const std::uint64_t backup = temporarySibling(directory, name, "old");
    // The journal has room for the record before the file moves: once moved, it must be
    // journaled to be put back.
    removed.push_back(relativePath);
    // Grown by doubling, from 16 to 32 and so on, because reserving one more place each time could
    // copy the whole journal for every removed file.
    if (changes.size() == changes.capacity()) {
        changes.reserve(std::max<std::size_t>(16, 2 * changes.capacity()));
    }
    if (::renameat(directory, name.c_str(), directory, siblingName(name, "old", backup).c_str()) != 0) {
        const int error = errno;
        // The file did not move, so its path goes too; every entry left in removed belongs to a
        // record in changes.
        removed.pop_back();
        throwFileError("cannot move aside", destination(relativePath), error);
    }
    // The false sends pathOf to the removed list, where this path is the last one.
    changes.push_back(Change{static_cast<std::uint32_t>(removed.size() - 1), false, backup});
}

// Writes the touched file systems to disk. It belongs before commit: a failure throws while the
// backups still exist, so the destructor can restore the old files.
void PackageFileTransaction::flush()
{
    bool everything = false;
    for (const auto& [device, descriptor] : devices) {
        if (!descriptor.valid()) {
            everything = true;
        } else if (::syncfs(descriptor.get()) != 0) {
            throw SystemError::withReason(
                errno, "Cannot write the installed files to stable storage below " + installRoot.path().string());
        }
    }
    // At least one file system had no usable descriptor, so all of them are written.
    if (everything) {
        ::sync();
    }
}

// The index in a record counts in one of two lists, and created tells which: index 0 is the first
// installed file or the first removed one.
const std::string& PackageFileTransaction::pathOf(const Change& change) const
{
    return change.created ? installed[change.target] : removed[change.target];
}

void PackageFileTransaction::commit() noexcept
{
    // Committed before anything else: from here the destructor must never roll back,
    // whatever the deletion of a backup meets.
    committed = true;
    for (const Change& change : changes) {
        // Without a backup the file was new, and there is nothing to clean up.
        if (!change.backup) {
            continue;
        }
        try {
            const auto [parent, name] = splitRelative(pathOf(change));
            const int directory = targets.get(parent);
            // If the directory cannot be reached any more, its backup stays behind; the install
            // itself is not affected.
            if (directory >= 0) {
                ::unlinkat(directory, siblingName(name, "old", *change.backup).c_str(), 0);
            }
        } catch (...) {
            // Only memory can run out while a name is formed; that backup stays.
        }
    }
}

// Runs from the newest record to the oldest, so that a directory changed twice ends with its first
// state: after 0755 to 0700 to 0711, it is set to 0700 and then to 0755.
void PackageFileTransaction::restoreDirectoryAttributes() noexcept
{
    for (auto it = changedDirectories.rbegin(); it != changedDirectories.rend(); ++it) {
        try {
            const auto [parent, name] = splitRelative(it->relative);
            const int directory = targets.get(parent);
            if (directory < 0) {
                continue;
            }
            // As when they were changed: on the directory itself, never through a link.
            const FileDescriptor changed(
                ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // Owner first: chown may clear bits that the mode then sets again.
            if (changed.valid()) {
                (void)::fchown(changed.get(), it->uid, it->gid);
                (void)::fchmod(changed.get(), it->mode);
            }
        } catch (...) {
            // Only memory can run out while a name is formed; the next one still runs.
        }
    }
}

// Undoes the journal newest first, since a later step may build on an earlier one. If a path was
// removed and then installed anew, the new file is deleted first and the backup then gets its name
// back. Files go before directories, so that created directories are empty when their turn comes.
// A step that fails is passed over, as a noexcept function called from the destructor has no way
// to report it.
void PackageFileTransaction::rollback() noexcept
{
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        try {
            const auto [parent, name] = splitRelative(pathOf(*it));
            const int directory = targets.get(parent);
            if (directory < 0) {
                continue;
            }
            if (it->created) {
                ::unlinkat(directory, name.c_str(), 0);
            }
            if (it->backup) {
                ::renameat(directory, siblingName(name, "old", *it->backup).c_str(), directory, name.c_str());
            }
        } catch (...) {
            // Only memory can run out while a name is formed; the next step still runs.
        }
    }
    restoreDirectoryAttributes();
    // Innermost first; only empty directories go (rmdir refuses the others).
    for (auto it = createdDirectories.rbegin(); it != createdDirectories.rend(); ++it) {
        try {
            // A record with a relative path is removed through its parent's descriptor, like the
            // files. Those without one are the levels made for the root itself and go by full
            // path.
            if (it->relative) {
                const auto [parent, name] = splitRelative(*it->relative);
                const int directory = targets.get(parent);
                if (directory >= 0) {
                    ::unlinkat(directory, name.c_str(), AT_REMOVEDIR);
                }
            } else {
                std::error_code ec;
                if (fs::is_directory(it->path, ec) && fs::is_empty(it->path, ec) && !ec) {
                    fs::remove(it->path, ec);
                }
            }
        } catch (...) {
            // As above; that directory stays.
        }
    }
}

} // namespace Corvane::Linux
