/*
 * Exercises TempDir and the choice of the system temporary directory on the real file system, from
 * naming to removal and failed creation. Tests that need another location hold a TmpdirOverride
 * while the directory is made, since TMPDIR belongs to the whole process and is put back when that
 * guard ends.
 */
#include "core/shell.h"
#include "core/tempDir.h"
#include "tests/common/testSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using Corvane::TempDir;

namespace {

// Points the system temporary directory somewhere else for one test.
class TmpdirOverride {
public:
    explicit TmpdirOverride(const std::string& value)
    {
        // The old value is copied before setenv(), which may invalidate the pointer from getenv().
        // The optional keeps an unset variable apart from one set to an empty string.
        if (const char* old = std::getenv("TMPDIR")) {
            previous = old;
        }
        setenv("TMPDIR", value.c_str(), 1);
    }
    ~TmpdirOverride()
    {
        if (previous) {
            setenv("TMPDIR", previous->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

private:
    std::optional<std::string> previous;
};

// An empty tail passes too, so callers have to check the length themselves.
bool nameFromAlphabet(const std::string& tail)
{
    return tail.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
}

TEST(CoreTempDir, NamesArePrefixAndTenAlphabetCharsDirectlyBelowTmp)
{
    for (const std::string prefix : {"cvpm-", "", "cvpm-cli-"}) {
        TempDir dir(prefix);
        EXPECT_EQ(dir.path.parent_path(), fs::temp_directory_path());
        const std::string name = dir.path.filename().string();
        // For "cvpm-" the name has 5 + 10 = 15 characters. A mismatch ends the test here, because
        // substr() below throws if the name is shorter than the prefix.
        ASSERT_EQ(name.size(), prefix.size() + 10) << name;
        EXPECT_EQ(name.substr(0, prefix.size()), prefix);
        EXPECT_TRUE(nameFromAlphabet(name.substr(prefix.size()))) << name;
        EXPECT_TRUE(fs::is_directory(dir.path));
    }
}

// An empty TMPDIR counts as unset, as the C library and coreutils read it: temporary
// directories and the shell runner's log files go to /tmp.
TEST(CoreTempDir, EmptyTmpdirMeansTmp)
{
    // The standard library may consult these variables as well, and then /tmp need not be the
    // answer.
    for (const char* other : {"TMP", "TEMP", "TEMPDIR"}) {
        if (std::getenv(other) != nullptr) {
            GTEST_SKIP() << other << " is set";
        }
    }
    TmpdirOverride tmp("");
    EXPECT_EQ(Corvane::systemTemporaryDirectory(), fs::path("/tmp"));
    const TempDir dir("cvpm-");
    EXPECT_EQ(dir.path.parent_path(), fs::path("/tmp"));

    const Corvane::ShellResult run = Corvane::Shell::run("true", Corvane::ShellConfig{});
    // The logs are deleted before the check so that a failure leaves none behind; parent_path()
    // works on the text of the path and needs no file.
    fs::remove(run.stdoutPath);
    fs::remove(run.stderrPath);
    EXPECT_EQ(fs::path(run.stdoutPath).parent_path(), fs::path("/tmp"));
}

TEST(CoreTempDir, SuccessiveObjectsOwnDifferentDirectories)
{
    // Both objects are alive together, so the second cannot simply reuse a name freed by the
    // first.
    TempDir first("cvpm-");
    TempDir second("cvpm-");
    EXPECT_NE(first.path, second.path);
    EXPECT_TRUE(fs::is_directory(first.path));
    EXPECT_TRUE(fs::is_directory(second.path));
}

TEST(CoreTempDir, DestructionRemovesTreeButNotLinkTargets)
{
    Corvane::Test::ScratchDir outside;
    Corvane::Test::writeFile(outside / "target/keep.txt", "keep");
    fs::path removed;
    {
        TempDir dir("cvpm-");
        removed = dir.path;
        Corvane::Test::writeFile(dir.path / "files/usr/lib/libz.so.1", "elf");
        Corvane::Test::writeFile(dir.path / "package.yml", "name: zlib\n", 0400);
        fs::create_directory_symlink(outside / "target", dir.path / "files/linked-dir");
        fs::create_symlink(outside / "target/keep.txt", dir.path / "linked-file");
        fs::create_symlink("dangling", dir.path / "files/dangling");
    }
    // symlink_status() does not follow links, so even a dangling link left at this path would
    // count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(removed)));
    EXPECT_EQ(Corvane::Test::readFile(outside / "target/keep.txt"), "keep");
}

TEST(CoreTempDir, DirectoryRemovedByOthersIsNoError)
{
    auto dir = std::make_unique<TempDir>("cvpm-");
    fs::remove_all(dir->path);
    EXPECT_NO_THROW(dir.reset());
}

TEST(CoreTempDir, FailureToCreateIsFileSystemErrorAtOnce)
{
    Corvane::Test::ScratchDir scratch;
    Corvane::Test::writeFile(scratch / "plain-file", "");
    {
        // The prefix names a directory that does not exist: no retry can succeed.
        EXPECT_THROW(TempDir(fs::path("no-such-subdir/x-").string()), fs::filesystem_error);
    }
    {
        // The guard ends with its block, so the next case starts from the original TMPDIR.
        TmpdirOverride tmp((scratch / "missing").string());
        EXPECT_THROW(TempDir("cvpm-"), fs::filesystem_error);
    }
    {
        // A file in place of the parent directory.
        TmpdirOverride tmp(scratch.path().string());
        // The trailing slash puts the random name below a regular file, where no directory can be
        // made.
        EXPECT_THROW(TempDir("plain-file/"), fs::filesystem_error);
    }
    // The one entry is plain-file, so the failed attempts left nothing in the scratch directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);
}

} // namespace
