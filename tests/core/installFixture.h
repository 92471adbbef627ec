#pragma once

// The fixture of the install, uninstall, lock and confinement tests: a scratch
// installation root with its database, package archives packed from members by GNU tar
// and bzip2, and a temporary directory of its own that shows what a run leaves behind.

#include "core/PackageManager.h"

#include "tests/common/testSupport.h"
#include "tests/common/installedState.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Corvane::Test {

using Corvane::Linux::PackageManager;
using Corvane::Linux::PkgConfig;

// One member below the archive's "files" directory.
struct Member {
    std::string path;
    std::string content;
    mode_t mode = 0644;
    std::string linkTarget; // non-empty: a symbolic link
    uid_t uid = 0;
    gid_t gid = 0;

    Member(std::string memberPath, std::string memberContent, mode_t memberMode = 0644, std::string target = {},
           uid_t owner = 0, gid_t group = 0)
        : path(std::move(memberPath))
        , content(std::move(memberContent))
        , mode(memberMode)
        , linkTarget(std::move(target))
        , uid(owner)
        , gid(group)
    {
    }
};

class InstallTest : public ::testing::Test {
public:
    ScratchDir scratch{"cvpm-install-test-"};
    std::filesystem::path prefix = scratch / "root";
    std::filesystem::path tmp = scratch / "tmp";
    std::filesystem::path dbFile = prefix / "var/lib/cvpm/packages.db";
    std::optional<std::string> savedTmpdir;
    int stagingCount = 0;

    void SetUp() override
    {
        // The temporary directories of install and the runner's logs land here, so the
        // tests can see that nothing is left behind.
        if (const char* t = std::getenv("TMPDIR")) {
            savedTmpdir = t;
        }
        std::filesystem::create_directories(tmp);
        setenv("TMPDIR", tmp.c_str(), 1);
    }
    void TearDown() override
    {
        if (savedTmpdir) {
            setenv("TMPDIR", savedTmpdir->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

    PkgConfig config(const std::string& database = "/var/lib/cvpm/packages.db") const
    {
        PkgConfig c;
        c.database = database;
        c.shareDir = CORVANE_TEST_SHARE_DIR;
        c.pkgRepoUrl = "http://127.0.0.1:9/repo";
        c.pkgRepoCachePath = (scratch / "cache").string();
        return c;
    }

    std::unique_ptr<PackageManager> manager()
    {
        auto m = std::make_unique<PackageManager>(config(), false);
        m->setInstallPrefix(prefix.string());
        return m;
    }

    std::filesystem::path stage(const std::string& yaml, const std::vector<Member>& members)
    {
        const std::filesystem::path dir = scratch / "staging" / std::to_string(stagingCount++);
        std::filesystem::create_directories(dir);
        if (!yaml.empty()) {
            writeFile(dir / "package.yml", yaml);
        }
        for (const Member& m : members) {
            const std::filesystem::path path = dir / "files" / m.path;
            if (!m.linkTarget.empty()) {
                std::filesystem::create_directories(path.parent_path());
                std::filesystem::create_symlink(m.linkTarget, path);
                if (runningAsRoot()) {
                    EXPECT_EQ(::lchown(path.c_str(), m.uid, m.gid), 0);
                }
            } else {
                writeFile(path, m.content);
                if (runningAsRoot()) {
                    EXPECT_EQ(::chown(path.c_str(), m.uid, m.gid), 0);
                }
                EXPECT_EQ(::chmod(path.c_str(), m.mode), 0);
            }
        }
        return dir;
    }

    std::filesystem::path archive(const std::string& name, const std::string& version,
                                  const std::vector<Member>& members, const std::vector<std::string>& depends = {})
    {
        const std::filesystem::path dir = stage(packageYaml(name, version, depends), members);
        const std::filesystem::path file = scratch / "archives" / (name + "-" + version + "-x64.cvpm.tar.bz2");
        packDirectory(dir, file);
        return file;
    }

    int leftoverTempDirectories() const
    {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
            count += entry.path().filename().string().starts_with("cvpm-") ? 1 : 0;
        }
        return count;
    }

    // The installed tree without the database, which the tests inspect through its rows.
    TreeSnapshot installedTree() const { return snapshotTree(prefix, {"var", "proc"}); }

    // Staged copies and backups anywhere below `dir`; a proc mount there is not walked.
    static std::vector<std::string> hiddenSiblings(const std::filesystem::path& dir)
    {
        return Corvane::Test::hiddenSiblings(dir, {"proc"});
    }

    // The file rows whose entry is not on disk below the prefix.
    std::vector<std::string> recordedButMissing() const
    {
        std::vector<std::string> missing;
        if (!std::filesystem::exists(dbFile)) {
            return missing;
        }
        SQLite::Database db(dbFile.string(), SQLite::OPEN_READONLY);
        SQLite::Statement query(db, "SELECT name FROM file ORDER BY name");
        while (query.executeStep()) {
            const std::string name = query.getColumn(0).getString();
            struct stat st {};
            if (::lstat((prefix / name).c_str(), &st) != 0) {
                missing.push_back(name);
            }
        }
        return missing;
    }
};

} // namespace Corvane::Test
