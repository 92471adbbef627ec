/*
 * Exercises PackageFileTransaction on real directories: a package tree is installed into a root,
 * or paths are removed from it, and the result is compared with a snapshot. The pattern throughout
 * is a transaction in an inner block: calling commit before the block ends keeps the changes, and
 * leaving it without commit rolls them back in the destructor. The checks that follow the block
 * therefore see the final state, while those inside it see the state in between, with replaced
 * files under hidden backup names. Those names hold the process id and a counter, which the tests
 * work out for themselves.
 */
#include "core/PackageFileTransaction.h"

#include "tests/common/testSupport.h"
#include "tests/common/installedState.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

namespace fs = std::filesystem;
using Corvane::Linux::PackageFileTransaction;
using namespace Corvane::Test;

namespace {

// Returns bare names, hidden ones included, and does not descend. A set makes the comparison
// independent of the order in which the file system lists them.
std::set<std::string> listDirectory(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Builds the name the transaction is expected to use: hidden("tool", "old", 3) in process 4711
// gives ".tool.cvpm-old-4711-3". It holds only because the transaction runs in the test's own
// process.
std::string hidden(const std::string& name, const std::string& tag, int counter)
{
    return "." + name + ".cvpm-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter);
}

struct DestinationCase {
    // No value means that the package goes to the real root: "usr/bin/tool" becomes
    // "/usr/bin/tool".
    std::optional<std::string> root;
    std::string relative;
    std::string expected;
};

TEST(InstallPathsTest, JoinsRootAndRelativePath)
{
    const std::vector<DestinationCase> cases = {
        {std::nullopt, "usr/bin/tool", "/usr/bin/tool"},
        {"/opt/x", "usr/bin/tool", "/opt/x/usr/bin/tool"},
        {"/opt/x/", "usr/bin/tool", "/opt/x/usr/bin/tool"},
        {"/opt/x", "it's a file", "/opt/x/it's a file"},
    };
    // A trailing slash on the root must not be doubled, and spaces or quotes in the relative path
    // must come through unescaped.
    for (const auto& c : cases) {
        EXPECT_EQ(Corvane::Linux::InstallPaths::destination(c.root, c.relative).string(), c.expected)
            << c.relative;
    }
}

class FileTransactionTest : public ::testing::Test {
protected:
    // Declared first because tree and root are built from it. Neither of those two exists until a
    // test writes into it.
    ScratchDir scratch{"cvpm-ft-test-"};
    fs::path tree = scratch / "tree";
    fs::path root = scratch / "root";
};

TEST_F(FileTransactionTest, MissingOrNonDirectoryTreeRootInstallsNothing)
{
    writeFile(scratch / "plain", "x");
    for (const fs::path& treeRoot : {scratch / "absent", scratch / "plain"}) {
        // Covers the whole scratch directory and not just root, so even an empty root created by
        // the transaction would show up as a difference.
        const auto before = snapshotTree(scratch.path());
        {
            PackageFileTransaction transaction(root.string());
            EXPECT_TRUE(transaction.installTree(treeRoot).empty());
            transaction.commit();
        }
        EXPECT_EQ(snapshotTree(scratch.path()), before) << treeRoot;
    }
}

TEST_F(FileTransactionTest, InstallsFilesAndLinksInPathOrderWithTheirAttributes)
{
    // With a-b this forms the ordering case: comparing whole strings by bytes would put "a-b"
    // first, while comparing component by component puts "a" before "a-b".
    writeFile(tree / "a/b", "ab", 0600);
    writeFile(tree / "a-b", "a-b", 0640);
    writeFile(tree / "usr/bin/tool", "#!/bin/sh\n", 0755);
    writeFile(tree / "usr/share/doc", "text", 0644);
    fs::create_directories(tree / "usr/empty");
    fs::permissions(tree / "usr/empty", static_cast<fs::perms>(0750));
    fs::create_symlink("../share", tree / "usr/lib-link");
    // The target does not exist, so the link can only be installed by copying its text; following
    // it would fail.
    fs::create_symlink("/nowhere/at/all", tree / "dangling");

    std::vector<std::string> installed;
    {
        PackageFileTransaction transaction(root.string());
        installed = transaction.installTree(tree);
        transaction.commit();
    }
    // a/b precedes a-b although '-' is a lower byte than '/'; the linked directory is
    // installed as a link and not walked.
    const std::vector<std::string> expected = {"a/b", "a-b", "dangling", "usr/bin/tool", "usr/lib-link",
                                               "usr/share/doc"};
    // Directories are installed but not reported: usr/empty is missing from this list and is
    // covered by the snapshot comparison below.
    EXPECT_EQ(installed, expected);
    EXPECT_EQ(snapshotTree(root), snapshotTree(tree));
}

TEST_F(FileTransactionTest, RollbackRemovesNewFilesAndEveryCreatedLevel)
{
    writeFile(tree / "usr/bin/tool", "tool");
    fs::create_directories(tree / "var/empty/deep");
    // Two levels above the root are missing as well, so the transaction has to create them and
    // remember them.
    const fs::path deepRoot = scratch / "missing/levels/root";
    {
        PackageFileTransaction transaction(deepRoot.string());
        EXPECT_EQ(transaction.installTree(tree), std::vector<std::string>{"usr/bin/tool"});
        // Proves that the levels really existed before the rollback; otherwise the last check
        // would pass for a transaction that did nothing.
        EXPECT_TRUE(fs::is_directory(deepRoot / "var/empty/deep"));
        EXPECT_TRUE(fs::is_regular_file(deepRoot / "usr/bin/tool"));
    }
    // With the topmost created level gone, nothing below it can be left either.
    EXPECT_FALSE(fs::exists(scratch / "missing"));
}

TEST_F(FileTransactionTest, RollbackKeepsDirectoriesThatGainedForeignContent)
{
    fs::create_directories(tree / "var/cache");
    {
        PackageFileTransaction transaction(root.string());
        transaction.installTree(tree);
        // Written behind the transaction's back into a directory it has just created. The rollback
        // that follows may remove directories only while they are empty, or it would delete a file
        // that is not its own.
        writeFile(root / "var/cache/foreign", "someone else's");
    }
    EXPECT_EQ(readFile(root / "var/cache/foreign"), "someone else's");
}

enum class Outcome { commit, rollback };

class FileTransactionOutcomeTest : public FileTransactionTest, public ::testing::WithParamInterface<Outcome> {};

// Each test of this class runs twice, once for each way a transaction can end, under the names
// commit and rollback.
INSTANTIATE_TEST_SUITE_P(Outcomes, FileTransactionOutcomeTest, ::testing::Values(Outcome::commit, Outcome::rollback),
                         [](const auto& row) { return row.param == Outcome::commit ? "commit" : "rollback"; });

TEST_P(FileTransactionOutcomeTest, ReplacedFilesAreBackedUpUntilTheEnd)
{
    writeFile(root / "usr/bin/tool", "old tool", 0755);
    // A link whose target is missing: a check that follows links would take the place for free and
    // make no backup, so the old link would be lost.
    fs::create_symlink("gone", root / "usr/bin/dangle");
    if (runningAsRoot()) {
        ASSERT_EQ(::chown((root / "usr/bin/tool").c_str(), 1234, 2345), 0);
        // The chmod comes after the chown because Linux clears the set-user-ID bit when an
        // executable file changes its owner.
        ASSERT_EQ(::chmod((root / "usr/bin/tool").c_str(), 04755), 0);
    }
    writeFile(tree / "usr/bin/tool", "new tool", 0700);
    writeFile(tree / "usr/bin/dangle", "now a file", 0644);
    const auto before = snapshotTree(root);

    {
        PackageFileTransaction transaction(root.string());
        EXPECT_EQ(transaction.installTree(tree), (std::vector<std::string>{"usr/bin/dangle", "usr/bin/tool"}));
        // One counter for both tags: dangle staged as 0 and backed up as 1, tool as 2 and 3.
        EXPECT_EQ(listDirectory(root / "usr/bin"),
                  (std::set<std::string>{"dangle", "tool", hidden("dangle", "old", 1), hidden("tool", "old", 3)}));
        // The listing above was taken before this decision, so it holds for both outcomes: the new
        // files are in place and the old ones lie beside them.
        if (GetParam() == Outcome::commit) {
            transaction.commit();
        }
    }

    if (GetParam() == Outcome::commit) {
        // After a commit the two hidden backups must be gone.
        EXPECT_EQ(listDirectory(root / "usr/bin"), (std::set<std::string>{"dangle", "tool"}));
        EXPECT_EQ(snapshotTree(root / "usr/bin"), snapshotTree(tree / "usr/bin"));
    } else {
        // After a rollback the old mode and the dangling link must be back, not just the names.
        EXPECT_EQ(snapshotTree(root), before);
    }
}

TEST_P(FileTransactionOutcomeTest, RemoveMovesFilesAndLinksAsideButNotDirectories)
{
    writeFile(root / "etc/conf", "conf");
    fs::create_directories(root / "etc/dir");
    fs::create_symlink("dir", root / "etc/dir-link");
    const auto before = snapshotTree(root);
    {
        PackageFileTransaction transaction(root.string());
        // One path of each kind: a file, a directory, a link to a directory and a missing one. The
        // last must pass without an exception.
        for (const char* name : {"etc/conf", "etc/dir", "etc/dir-link", "etc/missing"}) {
            transaction.remove(name);
        }
        // Only the file and the link are moved. The directory between them uses up no number, so
        // the link gets 1 and not 2, and the link's target stays in place.
        EXPECT_EQ(listDirectory(root / "etc"),
                  (std::set<std::string>{"dir", hidden("conf", "old", 0), hidden("dir-link", "old", 1)}));
        if (GetParam() == Outcome::commit) {
            transaction.commit();
        }
    }
    if (GetParam() == Outcome::commit) {
        EXPECT_EQ(listDirectory(root / "etc"), std::set<std::string>{"dir"});
    } else {
        EXPECT_EQ(snapshotTree(root), before);
    }
}

TEST_F(FileTransactionTest, TakenHiddenNameMovesTheCounterOn)
{
    writeFile(tree / "bin/tool", "tool");
    // Occupies the first staging name that the transaction would try, as a killed run whose
    // process id is now used again could have done.
    writeFile(root / "bin" / hidden("tool", "new", 0), "left by an earlier run");
    {
        PackageFileTransaction transaction(root.string());
        transaction.installTree(tree);
        transaction.commit();
    }
    EXPECT_EQ(readFile(root / "bin/tool"), "tool");
    // The stranger's file must be neither overwritten by the staging nor swept away by the commit;
    // only the transaction's own names may be.
    EXPECT_EQ(readFile(root / "bin" / hidden("tool", "new", 0)), "left by an earlier run");
    EXPECT_EQ(listDirectory(root / "bin"), (std::set<std::string>{"tool", hidden("tool", "new", 0)}));
}

TEST_F(FileTransactionTest, ExistingDirectoryTakesThePackageBitsUntilARollbackPutsTheOldOnesBack)
{
    fs::create_directories(root / "srv");
    fs::permissions(root / "srv", static_cast<fs::perms>(0755));
    fs::create_directories(tree / "srv");
    fs::permissions(tree / "srv", static_cast<fs::perms>(0710));
    writeFile(tree / "srv/file", "x");
    // Reads the mode afresh on each call, so the same lambda serves before, during and after a
    // transaction.
    const auto bits = [&] { return static_cast<int>(fs::status(root / "srv").permissions()); };
    {
        PackageFileTransaction transaction(root.string());
        transaction.installTree(tree);
        // The package's bits apply as soon as the tree is installed, not only at commit, so the
        // rollback has to remember 0755.
        EXPECT_EQ(bits(), 0710);
    }
    ASSERT_TRUE(fs::is_directory(root / "srv"));
    // The directory was there before the transaction, so the rollback takes out only the file and
    // then restores the mode.
    EXPECT_FALSE(fs::exists(root / "srv/file"));
    EXPECT_EQ(bits(), 0755);
    {
        PackageFileTransaction transaction(root.string());
        transaction.installTree(tree);
        transaction.commit();
    }
    EXPECT_EQ(bits(), 0710);
}

TEST_F(FileTransactionTest, ForeignOwnersAndSetIdBitsAreKept)
{
    if (!runningAsRoot()) {
        GTEST_SKIP() << "changing owners needs root";
    }
    writeFile(tree / "usr/bin/su-like", "binary", 0755);
    ASSERT_EQ(::chown((tree / "usr/bin/su-like").c_str(), 0, 0), 0);
    // Follows the chown for the same reason as in the test of replaced files; the 02770 directory
    // below is set up in the same order.
    ASSERT_EQ(::chmod((tree / "usr/bin/su-like").c_str(), 04755), 0);
    writeFile(tree / "home/user/file", "mine", 0600);
    ASSERT_EQ(::chown((tree / "home/user/file").c_str(), 1234, 2345), 0);
    ASSERT_EQ(::chown((tree / "home/user").c_str(), 1234, 2345), 0);
    ASSERT_EQ(::chmod((tree / "home/user").c_str(), 02770), 0);
    fs::create_symlink("file", tree / "home/user/link");
    // lchown changes the link itself; chown would follow it and leave the link's own owner as it
    // was.
    ASSERT_EQ(::lchown((tree / "home/user/link").c_str(), 1234, 2345), 0);
    // The set-user-ID file starts out owned by someone else, so the chown must come first.
    writeFile(root / "usr/bin/su-like", "older", 0644);
    // A file that is merely overwritten would keep owner 999, so the comparison also shows that
    // the old owner does not survive.
    ASSERT_EQ(::chown((root / "usr/bin/su-like").c_str(), 999, 999), 0);

    {
        PackageFileTransaction transaction(root.string());
        transaction.installTree(tree);
        transaction.commit();
    }
    EXPECT_EQ(snapshotTree(root), snapshotTree(tree));
}

// A failing entry aborts the installation; the destroyed transaction restores the root.
struct FailureCase {
    std::string name;
    // Prepares root and tree; returns the expected message, or "" for a file-system error.
    std::function<std::string(const fs::path& root, const fs::path& tree)> prepare;
};

// Prints the case's name, since the function object beside it has no readable form.
void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class FileTransactionFailureTest : public FileTransactionTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FileTransactionFailureTest, LeavesTheRootAsBefore)
{
    // Entries installed before the failing one must be undone too.
    writeFile(tree / "aaa/first", "first");
    // Makes the first entry a replacement and not a new file: the rollback has to bring back the
    // older text with mode 0600. The name aaa sorts before the paths the cases add, so it is
    // installed first.
    writeFile(root / "aaa/first", "older first", 0600);
    // Must run before the snapshot, because the case also puts files into the root, and these
    // belong to the state to be restored.
    const std::string expected = GetParam().prepare(root, tree);
    const auto before = snapshotTree(root);
    {
        PackageFileTransaction transaction(root.string());
        try {
            transaction.installTree(tree);
            // Not fatal, so the comparison of the root still runs and shows what the unexpected
            // success left behind.
            ADD_FAILURE() << "installTree succeeded";
        } catch (const fs::filesystem_error& error) {
            // filesystem_error is itself a std::runtime_error and has to be caught first. An empty
            // expected text stands for this type; a case with its own message fails here.
            EXPECT_EQ(expected, "") << error.what();
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), expected);
        }
    }
    EXPECT_EQ(snapshotTree(root), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileTransactionFailureTest,
    ::testing::Values(
        FailureCase{"destinationIsRealDirectory",
                    [](const fs::path& root, const fs::path& tree) {
                        writeFile(tree / "usr/bin/tool", "tool");
                        // The file inside makes the destination a directory with content, which a
                        // package file must not push aside.
                        writeFile(root / "usr/bin/tool/inside", "kept");
                        return "Cannot install file 'usr/bin/tool' because destination '" + (root / "usr/bin/tool").string() +
                               "' is an existing directory";
                    }},
        FailureCase{"packageDirectoryOverSymlink",
                    [](const fs::path& root, const fs::path& tree) {
                        writeFile(tree / "usr/lib/x.so", "so");
                        fs::create_directories(root / "usr/lib64");
                        // The link leads to a real directory, yet it is refused: a package
                        // directory needs a directory at its own place and is not installed
                        // through a link.
                        fs::create_symlink("lib64", root / "usr/lib");
                        return "Cannot create directory because destination '" + (root / "usr/lib").string() +
                               "' is not a directory";
                    }},
        FailureCase{"packageDirectoryOverFile",
                    [](const fs::path& root, const fs::path& tree) {
                        writeFile(tree / "opt/x", "x");
                        // The clash is at the top level, so nothing of opt/x can be written, but
                        // aaa/first has been replaced by then and must be undone.
                        writeFile(root / "opt", "a file");
                        return "Cannot create directory because destination '" + (root / "opt").string() +
                               "' is not a directory";
                    }},
        FailureCase{"pipeInTree",
                    [](const fs::path&, const fs::path& tree) {
                        fs::create_directories(tree / "run");
                        // A pipe is neither file, link nor directory, so it cannot be installed.
                        // Creating it needs no special rights, which lets the case run for
                        // ordinary users too.
                        EXPECT_EQ(::mkfifo((tree / "run/fifo").c_str(), 0644), 0);
                        return std::string();
                    }}),
    [](const auto& row) { return row.param.name; });

} // namespace
