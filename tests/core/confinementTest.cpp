/*
 * Runs install, upgrade and uninstall against a prefix in which one directory has been swapped for
 * a link that leads outside, and checks that a canary tree out there stays as it was. Each case
 * installs version 1.0 if the operation needs it, plants the link, records the state, runs the
 * operation and then compares canary, prefix, database rows and messages. The order matters: the
 * link must come after the first install, and the snapshots after the link. A separate test opens
 * a path through a ".." link many times while other threads rename files.
 */
#include "core/PackageManager.h"
#include "core/fileDescriptor.h"
#include "core/finally.h"
#include "core/installRoot.h"

#include "tests/core/installFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <system_error>
#include <thread>
#include <tuple>

namespace fs = std::filesystem;
using namespace Corvane::Test;

namespace {

// Version 1.0 records opt/lib/a/old.so and opt/keep; 2.0 drops old.so. The canary
// outside the prefix holds a/old.so, which each way of reaching it below maps that
// recorded path onto when the path is followed from outside the prefix.
struct Reacher {
    // Becomes the first half of the test's name, so it may hold only letters, digits and
    // underscores.
    std::string name;
    // The level below the prefix that becomes a link.
    std::string level;
    // The link's target text.
    std::function<std::string(const fs::path& canary, int canaryFd)> target;
    // Through a magic link of a proc file system mounted inside the prefix.
    bool throughProc = false;
};

// Install meets the planted link with nothing recorded yet; upgrade and uninstall meet it after
// 1.0 has been installed.
enum class Operation { install, upgrade, uninstall };

void PrintTo(const Reacher& reacher, std::ostream* out)
{
    *out << reacher.name;
}

void PrintTo(Operation operation, std::ostream* out)
{
    *out << (operation == Operation::install ? "install" : operation == Operation::upgrade ? "upgrade" : "uninstall");
}

// The relative link sits in opt, so "../../canary" climbs to the prefix and then to its parent,
// where the canary must be a sibling. The replaced directory is one level deeper and points to
// canary/a, so old.so lies directly behind it. The magic link names an open descriptor of this
// process; its absolute text also resolves when the prefix is taken as "/", because proc is
// mounted there.
const Reacher reachers[] = {
    {"absoluteLink", "opt/lib", [](const fs::path& canary, int) { return canary.string(); }},
    {"relativeLinkOutOfThePrefix", "opt/lib", [](const fs::path&, int) { return std::string("../../canary"); }},
    {"replacedRecordedDirectory", "opt/lib/a", [](const fs::path& canary, int) { return (canary / "a").string(); }},
    {"magicLink", "opt/lib",
     [](const fs::path&, int fd) { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd); },
     true},
};

// Mounts a proc file system for the test's length.
class ProcMount {
public:
    explicit ProcMount(const fs::path& at)
        : path(at)
    {
        fs::create_directories(path);
        // A failed mount is only noted here, so that the test can skip where mounting is not
        // permitted, for instance in a container.
        mounted = ::mount("proc", path.c_str(), "proc", 0, nullptr) == 0;
    }
    ~ProcMount()
    {
        // MNT_DETACH takes the mount out of the tree at once even if something still has a file
        // open in it. When the mount failed there is nothing of ours to detach.
        if (mounted) {
            ::umount2(path.c_str(), MNT_DETACH);
        }
    }
    // A copy would unmount the same path a second time.
    ProcMount(const ProcMount&) = delete;
    ProcMount& operator=(const ProcMount&) = delete;

    bool mounted = false;

private:
    fs::path path;
};

class ConfinementTest : public InstallTest, public ::testing::WithParamInterface<std::tuple<Reacher, Operation>> {
public:
    fs::path canary = scratch / "canary";
    // Stays open for the whole test, because the magic link leads to the canary only while this
    // descriptor number refers to it.
    Corvane::FileDescriptor canaryFd;
    // Filled by plant only for the reacher that goes through proc; empty in the other cases.
    std::optional<ProcMount> proc;

    void SetUp() override
    {
        InstallTest::SetUp();
        writeFile(canary / "a/old.so", "the canary's own", 0640);
        writeFile(canary / "a/other", "also the canary's", 0600);
        if (runningAsRoot()) {
            // The empty entry stands for the canary directory itself. lchown gives all four
            // entries an owner that is neither root nor the test's own user.
            for (const char* entry : {"", "a", "a/old.so", "a/other"}) {
                ASSERT_EQ(::lchown((canary / entry).c_str(), 1234, 2345), 0);
            }
        }
        canaryFd.reset(::open(canary.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(canaryFd.valid());
    }
    void TearDown() override
    {
        // The mount has to go first, so that neither the base class's teardown nor the later
        // removal of the scratch tree meets a live proc below the prefix.
        proc.reset();
        InstallTest::TearDown();
    }

    // Replaces the reacher's level below the prefix by its link.
    void plant(const Reacher& reacher)
    {
        if (reacher.throughProc) {
            proc.emplace(prefix / "proc");
        }
        // Before a first install the parent of the level does not exist yet; after one the level
        // is a real directory, which must be removed because a symbolic link cannot be created
        // over it.
        fs::create_directories((prefix / reacher.level).parent_path());
        fs::remove_all(prefix / reacher.level);
        fs::create_symlink(reacher.target(canary, canaryFd.get()), prefix / reacher.level);
    }

    fs::path version(const std::string& v)
    {
        // Any text other than "1.0" yields the 2.0 archive. That one ships opt/keep alone, so an
        // upgrade has to delete old.so through the planted link without needing opt/lib for a new
        // file.
        if (v == "1.0") {
            return archive("p", "1.0", {{"opt/lib/a/old.so", "p's old file"}, {"opt/keep", "keep 1"}});
        }
        return archive("p", "2.0", {{"opt/keep", "keep 2"}});
    }
};

TEST_P(ConfinementTest, NothingOutsideThePrefixIsTouched)
{
    const auto& [reacher, operation] = GetParam();
    if (reacher.throughProc && !runningAsRoot()) {
        GTEST_SKIP() << "mounting proc needs root";
    }
    const auto canaryBefore = snapshotTree(canary);
    auto m = manager();
    StderrCapture err;
    // Has to run before plant: 1.0 must land in real directories, so that its recorded paths later
    // lead through the link.
    if (operation != Operation::install) {
        m->install(version("1.0").string(), false);
    }
    const fs::path upgrade = version("2.0");
    plant(reacher);
    // Known only after plant has tried the mount. Being root is not enough where the mount call
    // itself is forbidden.
    if (reacher.throughProc && !proc->mounted) {
        GTEST_SKIP() << "proc cannot be mounted here";
    }
    // Taken after planting, so the link counts as part of the state that a refused operation must
    // leave behind.
    const auto treeBefore = installedTree();
    const auto rowsBefore = databaseRows(dbFile);

    std::string failure;
    // The message is kept rather than reported at once, because some cases expect a failure and
    // the checks on the canary must run in either event.
    try {
        switch (operation) {
        case Operation::install:
            m->install(version("1.0").string(), false);
            break;
        case Operation::upgrade:
            m->install(upgrade.string(), false);
            break;
        case Operation::uninstall:
            m->uninstall("p");
            break;
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }

    EXPECT_EQ(snapshotTree(canary), canaryBefore);
    // Temporary or backup names left beside the prefix or beside the canary would mean that work
    // was begun there and not cleared away.
    EXPECT_EQ(hiddenSiblings(prefix), std::vector<std::string>{});
    EXPECT_EQ(hiddenSiblings(canary), std::vector<std::string>{});
    EXPECT_EQ(recordedButMissing(), std::vector<std::string>{});
    EXPECT_EQ(leftoverTempDirectories(), 0);

    const std::string root = prefix.string();
    switch (operation) {
    // 1.0 needs opt, opt/lib and opt/lib/a as directories, and the message names the one that is
    // now a link: opt/lib for three reachers, opt/lib/a for replacedRecordedDirectory.
    case Operation::install:
        // A package directory whose place holds a link is refused before anything lands.
        EXPECT_EQ(failure, "Cannot create directory because destination '" + root + "/" + reacher.level +
                               "' is not a directory");
        EXPECT_EQ(installedTree(), treeBefore);
        EXPECT_EQ(databaseRows(dbFile), rowsBefore);
        break;
    case Operation::upgrade:
        // Only the magic link stops the upgrade, which then must change neither tree nor rows. An
        // ordinary link lets it finish: keep is replaced and the rows of 1.0, old.so among them,
        // are gone.
        if (reacher.throughProc) {
            EXPECT_EQ(failure, "'" + root + "/opt/lib/a' cannot be reached inside the installation root '" + root +
                                   "' (a magic link or a loop of symbolic links is in the way)");
            EXPECT_EQ(installedTree(), treeBefore);
            EXPECT_EQ(databaseRows(dbFile), rowsBefore);
        } else {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(readFile(prefix / "opt/keep"), "keep 2");
            EXPECT_EQ(databaseRows(dbFile), (std::vector<std::string>{"package|2|p|2.0|", "file|2|opt/keep"}));
        }
        break;
    case Operation::uninstall:
        // Uninstall succeeds for each reacher, even when it cannot get at old.so: keep is deleted
        // and no rows remain.
        EXPECT_EQ(failure, "");
        EXPECT_FALSE(fs::exists(prefix / "opt/keep"));
        EXPECT_EQ(databaseRows(dbFile), std::vector<std::string>{});
        // Compares "the warning was printed" with throughProc, so it checks both directions: the
        // magic link must draw the warning and the ordinary links must not.
        EXPECT_EQ(err.text().find("Leaving '" + root + "/opt/lib/a/old.so' in place: it cannot be reached inside "
                                  "the installation root '" +
                                  root + "'") != std::string::npos,
                  reacher.throughProc)
            << err.text();
        break;
    }
}

// Four reachers times three operations make twelve cases, with names such as magicLink_upgrade.
INSTANTIATE_TEST_SUITE_P(Cases, ConfinementTest,
                         ::testing::Combine(::testing::ValuesIn(reachers),
                                            ::testing::Values(Operation::install, Operation::upgrade,
                                                              Operation::uninstall)),
                         [](const auto& row) {
                             const Operation operation = std::get<1>(row.param);
                             return std::get<0>(row.param).name + "_" +
                                    (operation == Operation::install   ? "install"
                                     : operation == Operation::upgrade ? "upgrade"
                                                                       : "uninstall");
                         });

// A lookup below the root that passes a ".." is refused by the kernel whenever anything
// on the system was renamed meanwhile; a busy machine must not make a reachable path
// look unreachable.
TEST(InstallRootLookup, ParentLinkResolvesWhileOtherFilesAreRenamed)
{
    ScratchDir scratch("cvpm-lookup-");
    const fs::path root = scratch.path() / "root";
    fs::create_directories(root / "data/cvpm");
    fs::create_directories(root / "var");
    // Opening var/lib/cvpm follows this link to data/cvpm and so passes a ".." inside the root,
    // the step that concurrent renames disturb.
    fs::create_symlink("../data", root / "var/lib");
    const fs::path busy = scratch.path() / "busy";
    fs::create_directories(busy);
    writeFile(busy / "a", "");

    std::atomic<bool> stop{false};
    std::vector<std::thread> renamers;
    // Each thread renames its own pair, a0 and b0 or a1 and b1, so the two never take a file from
    // each other and keep renaming without pause.
    for (int i = 0; i < 2; ++i) {
        renamers.emplace_back([&, i] {
            const fs::path a = busy / ("a" + std::to_string(i));
            const fs::path b = busy / ("b" + std::to_string(i));
            writeFile(a, "");
            while (!stop) {
                ::rename(a.c_str(), b.c_str());
                ::rename(b.c_str(), a.c_str());
            }
        });
    }
    // Must also run when ASSERT_TRUE below returns early: destroying a std::thread that has not
    // been joined ends the program, and the loops end only once stop is set.
    const Corvane::Finally stopRenamers([&] {
        stop = true;
        for (auto& renamer : renamers) {
            renamer.join();
        }
    });

    Corvane::Linux::InstallRoot installRoot(root.string());
    ASSERT_TRUE(installRoot.open(false));
    int unreachable = 0;
    int lastError = 0;
    // A single lookup could miss the renames by luck; with 20000 many of them overlap one.
    for (int i = 0; i < 20000; ++i) {
        if (!installRoot.openBelow("var/lib/cvpm", O_PATH | O_DIRECTORY)) {
            ++unreachable;
            // Saved at once, since later calls may overwrite errno; the expectation prints the
            // text of the last error seen.
            lastError = errno;
        }
    }
    EXPECT_EQ(unreachable, 0) << std::generic_category().message(lastError);
}

} // namespace
