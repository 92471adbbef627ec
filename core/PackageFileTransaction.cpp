#include "core/PackageFileTransaction.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace Corvane::Linux {

namespace InstallPaths {

fs::path destination(const std::optional<std::string>& root, const fs::path& relativePath)
{
    const fs::path base = root ? fs::path(*root) : fs::path("/");
    return base / relativePath;
}

} // namespace InstallPaths

PackageFileTransaction::PackageFileTransaction(std::optional<std::string> root)
    : root(std::move(root))
    , pid(static_cast<long>(::getpid()))
{
}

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

bool PackageFileTransaction::pathExists(const fs::path& path) noexcept
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

bool isOwnDirectory(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

void PackageFileTransaction::ensureDirectory(const fs::path& path)
{
    if (path.empty() || path.native() == lastEnsuredDirectory) {
        return;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            throw std::runtime_error(
                fmt::format("Cannot create directory because destination '{}' is not a directory", path.string()));
        }
        lastEnsuredDirectory = path.native();
        return;
    }

    // Only the levels this call creates may be removed again by a rollback.
    std::vector<fs::path> missing;
    for (fs::path level = path; !level.empty() && !pathExists(level);) {
        missing.push_back(level);
        fs::path parent = level.parent_path();
        if (parent == level) {
            break;
        }
        level = std::move(parent);
    }

    fs::create_directories(path);
    createdDirectories.insert(createdDirectories.end(), missing.rbegin(), missing.rend());
    lastEnsuredDirectory = path.native();
}

fs::path PackageFileTransaction::temporarySibling(const fs::path& target, const char* tag)
{
    const fs::path directory = target.parent_path();
    const std::string fileName = target.filename().string();
    for (;;) {
        const std::uint64_t value = tempCounter++;
        fs::path candidate = directory / fmt::format(".{}.cvpm-{}-{}-{}", fileName, tag, pid, value);
        if (!pathExists(candidate)) {
            return candidate;
        }
    }
}

void PackageFileTransaction::copyPermissions(const fs::path& source, const fs::path& destination)
{
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
        throw std::runtime_error("Unable to read package file metadata: " + source.string());
    }
    if (S_ISLNK(st.st_mode)) {
        if (::lchown(destination.c_str(), st.st_uid, st.st_gid) != 0) {
            throw std::runtime_error("Unable to set package symlink ownership: " + destination.string());
        }
        return;
    }
    // chown clears set-user-ID and set-group-ID, so the bits are applied afterwards.
    if (::chown(destination.c_str(), st.st_uid, st.st_gid) != 0) {
        throw std::runtime_error("Unable to set package file ownership: " + destination.string());
    }
    fs::permissions(destination, static_cast<fs::perms>(st.st_mode & 07777), fs::perm_options::replace);
}

namespace {

// Owns one open file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd; }
    // Closes now so that a failing close (a full disk, for one) is reported.
    int close()
    {
        const int result = ::close(fd);
        fd = -1;
        return result;
    }

private:
    int fd;
};

[[noreturn]] void throwFileError(const char* what, const std::string& path, int error)
{
    throw fs::filesystem_error(what, fs::path(path), std::error_code(error, std::generic_category()));
}

} // namespace

void PackageFileTransaction::copyRegularFile(const std::string& source, const std::string& staged)
{
    // Contents, owner and bits go through the open descriptors: one path lookup for each
    // side instead of one per step.
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) {
        throwFileError("cannot open package file", source, errno);
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        throw std::runtime_error("Unable to read package file metadata: " + source);
    }
    if (!S_ISREG(st.st_mode)) {
        throwFileError("cannot copy package file", source, ENOTSUP);
    }
    FileDescriptor out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        throwFileError("cannot create staged file", staged, errno);
    }
    // The unpacked file does not change while it is copied, so its size ends the copy
    // without one more call to find the end.
    off_t remaining = st.st_size;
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
            for (ssize_t written = 0; n > 0 && written < n;) {
                const ssize_t w = ::write(out.get(), buffer.data() + written, static_cast<size_t>(n - written));
                if (w < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    throwFileError("cannot write staged file", staged, errno);
                }
                written += w;
            }
        }
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwFileError("cannot copy package file", source, errno);
        }
        remaining -= n;
    }
    // chown clears set-user-ID and set-group-ID, so the bits are applied afterwards.
    if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
        throw std::runtime_error("Unable to set package file ownership: " + staged);
    }
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) {
        throwFileError("cannot set permissions", staged, errno);
    }
    if (out.close() != 0) {
        throwFileError("cannot write staged file", staged, errno);
    }
}

void PackageFileTransaction::installEntry(const TreeEntry& entry, const fs::path& treeRoot,
                                          std::vector<std::string>& installed)
{
    const fs::path source = treeRoot / entry.relative;
    const fs::path target = destination(entry.relative);

    if (entry.type == fs::file_type::directory) {
        ensureDirectory(target);
        copyPermissions(source, target);
        return;
    }

    ensureDirectory(target.parent_path());
    struct stat targetStatus {};
    const bool targetExists = ::lstat(target.c_str(), &targetStatus) == 0;
    if (targetExists && S_ISDIR(targetStatus.st_mode)) {
        throw std::runtime_error(fmt::format("Cannot install file '{}' because destination '{}' is an existing directory",
                                             entry.relative, target.string()));
    }

    const fs::path staged = temporarySibling(target, "new");
    try {
        if (entry.type == fs::file_type::symlink) {
            fs::create_symlink(fs::read_symlink(source), staged);
            copyPermissions(source, staged);
        } else if (entry.type == fs::file_type::regular) {
            copyRegularFile(source.native(), staged.native());
        } else {
            // Device nodes, pipes and sockets cannot be copied as contents; opening a pipe
            // would even block the install.
            throwFileError("cannot copy package file", source.native(), ENOTSUP);
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove(staged, ignored);
        throw;
    }

    std::optional<fs::path> backup;
    if (targetExists) {
        fs::path old = temporarySibling(target, "old");
        try {
            fs::rename(target, old);
        } catch (...) {
            std::error_code ignored;
            fs::remove(staged, ignored);
            throw;
        }
        backup = std::move(old);
    }

    try {
        fs::rename(staged, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(staged, ignored);
        if (backup) {
            fs::rename(*backup, target, ignored);
        }
        throw;
    }

    changes.push_back(Change{target, std::move(backup), true});
    installed.push_back(entry.relative);
}

namespace {

// Path order element by element: as if "/" were lower than every other byte, so that a
// directory precedes its contents and a/b precedes a-b.
bool pathLess(const std::string& a, const std::string& b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            if (a[i] == '/') {
                return true;
            }
            if (b[i] == '/') {
                return false;
            }
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        }
    }
    return a.size() < b.size();
}

} // namespace

std::vector<std::string> PackageFileTransaction::installTree(const fs::path& treeRoot)
{
    std::vector<std::string> installed;
    if (!fs::is_directory(treeRoot)) {
        return installed;
    }

    std::string rootPrefix = treeRoot.native();
    if (!rootPrefix.ends_with('/')) {
        rootPrefix += '/';
    }
    std::vector<TreeEntry> directories;
    std::vector<TreeEntry> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(treeRoot)) {
        // The walk knows each entry's own type already; asking again would cost a call.
        fs::file_type type = fs::file_type::symlink;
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
    std::sort(files.begin(), files.end(), byPath);

    installed.reserve(files.size());
    for (const auto& entry : directories) {
        installEntry(entry, treeRoot, installed);
    }
    directories.clear();
    directories.shrink_to_fit();
    for (const auto& entry : files) {
        installEntry(entry, treeRoot, installed);
    }
    return installed;
}

void PackageFileTransaction::remove(const std::string& relativePath)
{
    const fs::path target = destination(relativePath);
    if (!pathExists(target) || isOwnDirectory(target)) {
        return;
    }
    fs::path backup = temporarySibling(target, "old");
    fs::rename(target, backup);
    changes.push_back(Change{target, std::move(backup), false});
}

void PackageFileTransaction::commit()
{
    for (const Change& change : changes) {
        if (change.backup) {
            std::error_code ignored;
            fs::remove(*change.backup, ignored);
        }
    }
    committed = true;
}

void PackageFileTransaction::rollback() noexcept
{
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        std::error_code ignored;
        if (it->created) {
            fs::remove(it->target, ignored);
        }
        if (it->backup) {
            fs::rename(*it->backup, it->target, ignored);
        }
    }
    for (auto it = createdDirectories.rbegin(); it != createdDirectories.rend(); ++it) {
        std::error_code ec;
        if (fs::is_directory(*it, ec) && fs::is_empty(*it, ec) && !ec) {
            fs::remove(*it, ec);
        }
    }
}

} // namespace Corvane::Linux
