#pragma once

// Snapshots of a directory tree and of package database rows that show whether a
// failed, killed or colliding operation left everything exactly as it was.

#include <SQLiteCpp/SQLiteCpp.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace Corvane::Test {

// One entry of a tree as the tests compare it: type, owner, mode and contents.
struct EntryState {
    char type = '?'; // d, f, l, p (pipe), c (character device), ?
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    std::string content; // file contents or link target

    bool operator==(const EntryState&) const = default;
};

using TreeSnapshot = std::map<std::string, EntryState>;

inline std::ostream& operator<<(std::ostream& out, const EntryState& e)
{
    return out << e.type << " " << e.uid << ":" << e.gid << " " << std::oct << e.mode << std::dec << " '"
               << e.content << "'";
}

// Every entry below root (not following links), keyed by its relative path; paths listed
// in `ignored` (relative, and everything below them) are left out.
inline TreeSnapshot snapshotTree(const std::filesystem::path& root, const std::vector<std::string>& ignored = {})
{
    namespace fs = std::filesystem;
    TreeSnapshot snapshot;
    if (!fs::exists(fs::symlink_status(root))) {
        return snapshot;
    }
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(root).generic_string();
        bool skip = false;
        for (const auto& prefix : ignored) {
            skip = skip || relative == prefix || relative.starts_with(prefix + "/");
        }
        if (skip) {
            if (it->is_directory() && !it->is_symlink()) {
                it.disable_recursion_pending();
            }
            continue;
        }
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        EntryState e;
        e.uid = st.st_uid;
        e.gid = st.st_gid;
        e.mode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            e.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            e.type = 'l';
            e.content = fs::read_symlink(it->path()).string();
            e.mode = 0;
        } else if (S_ISREG(st.st_mode)) {
            e.type = 'f';
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            e.content = text.str();
        } else if (S_ISFIFO(st.st_mode)) {
            e.type = 'p';
        } else if (S_ISCHR(st.st_mode)) {
            e.type = 'c';
        }
        snapshot[relative] = e;
    }
    return snapshot;
}

// Hidden staged copies and backups ("<dir>/.<name>.cvpm-new-<pid>-<n>", "...-old-...")
// anywhere below `root`, not following links; `ignored` as for snapshotTree.
inline std::vector<std::string> hiddenSiblings(const std::filesystem::path& root,
                                               const std::vector<std::string>& ignored = {})
{
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string relative = it->path().lexically_relative(root).generic_string();
        bool skip = false;
        for (const auto& prefix : ignored) {
            skip = skip || relative == prefix || relative.starts_with(prefix + "/");
        }
        if (skip) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string name = it->path().filename().string();
        if (name.starts_with(".") &&
            (name.find(".cvpm-new-") != std::string::npos || name.find(".cvpm-old-") != std::string::npos)) {
            found.push_back(relative);
        }
    }
    return found;
}

// All rows of the three package tables as text, read through a connection of its own.
inline std::vector<std::string> databaseRows(const std::filesystem::path& database)
{
    std::vector<std::string> rows;
    if (!std::filesystem::exists(database)) {
        return rows;
    }
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    for (const char* sql : {"SELECT 'package', id, name, version, description FROM package ORDER BY id",
                            "SELECT 'file', package_id, name FROM file ORDER BY package_id, name",
                            "SELECT 'dependency', package_id, dependency_name FROM dependency ORDER BY package_id, "
                            "dependency_name"}) {
        SQLite::Statement query(db, sql);
        while (query.executeStep()) {
            std::string row;
            for (int i = 0; i < query.getColumnCount(); ++i) {
                row += (i ? "|" : "");
                row += query.getColumn(i).isNull() ? "NULL" : query.getColumn(i).getString();
            }
            rows.push_back(row);
        }
    }
    return rows;
}

} // namespace Corvane::Test
