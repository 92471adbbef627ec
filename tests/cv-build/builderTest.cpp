/*
 * Calls the package builder's functions directly in the test process, on files below a scratch
 * directory, instead of starting cv-build. The checks go from mount table paths and mount
 * detection to the tree copy, the search for package directories, and the paths and shell commands
 * a builder derives from its configuration. The fixtures build a small tree in SetUp, and the
 * parameterised suites for copying and discovery inherit that tree, so a change to a SetUp also
 * changes what their cases see. Mount tests are skipped without root, while copy tests still run
 * then and leave out the ownership checks. Tests that pass relative paths change the working
 * directory through a guard object.
 */
#include "tests/cv-build/cvBuildTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Corvane::Linux::CopyFilesError;
using Corvane::Linux::escapeMountInfoPath;
using namespace Corvane::Test;
using namespace Corvane::Test::CvBuild;

namespace {

using Corvane::Test::CvBuild::PrintTo;

// One path and the exact text expected for it in the kernel's mount table, where some bytes are
// written as a backslash and three octal digits.
struct EscapeCase {
    std::string name;
    std::string path;
    std::string escaped;
};

class CvBuildMountInfoEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(CvBuildMountInfoEscape, MatchesTheKernel)
{
    EXPECT_EQ(escapeMountInfoPath(GetParam().path), GetParam().escaped);
}

// A blank is byte 32, octal 40, so it becomes \040; the C++ literals double the backslash. The
// parent directory is meant not to exist, so no link on the disk can change the expected text. In
// the last case "x/.." cancels out and "." is dropped, which leaves /y/z.
INSTANTIATE_TEST_SUITE_P(
    Cases, CvBuildMountInfoEscape,
    testing::Values(EscapeCase{"Plain", "/nonexistent-cvb/fs/dev", "/nonexistent-cvb/fs/dev"},
                    EscapeCase{"Blank", "/nonexistent-cvb/build fs", "/nonexistent-cvb/build\\040fs"},
                    EscapeCase{"Tab", "/nonexistent-cvb/a\tb", "/nonexistent-cvb/a\\011b"},
                    EscapeCase{"Newline", "/nonexistent-cvb/a\nb", "/nonexistent-cvb/a\\012b"},
                    EscapeCase{"Backslash", "/nonexistent-cvb/a\\b", "/nonexistent-cvb/a\\134b"},
                    EscapeCase{"OtherBytesUnchanged", "/nonexistent-cvb/ä'\"#", "/nonexistent-cvb/ä'\"#"},
                    EscapeCase{"DotDotNormalised", "/nonexistent-cvb/x/../y/./z", "/nonexistent-cvb/y/z"}),
    RowName());

// Below the link, "dev" does not exist, so the function has to resolve the part that exists and
// append the rest unchanged. Resolving the full path strictly would fail here.
TEST(CvBuildMountInfoEscape, FollowsSymbolicLinksOfTheExistingPart)
{
    ScratchDir dir;
    fs::create_directories(dir / "real target");
    fs::create_directory_symlink(dir / "real target", dir / "link");
    // The scratch directory may itself be reached through a link, so the expected path starts from
    // its canonical form.
    const std::string canonicalDir = fs::canonical(dir.path()).string();
    EXPECT_EQ(escapeMountInfoPath(dir / "link" / "dev"), escapeMountInfoPath(canonicalDir + "/real target/dev"));
    // The comparison above has the same function on both sides and would hold even if neither side
    // were escaped. This one pins the octal form.
    EXPECT_NE(escapeMountInfoPath(dir / "link" / "dev").find("/real\\040target/dev"), std::string::npos);
}

// A trailing slash must not hide a mount point, and an absent path has to give false instead of an
// exception.
TEST(CvBuildMountPoint, ReadsProcSelfMountinfo)
{
    ScratchDir dir;
    EXPECT_TRUE(PackageBuilder::isMountPoint("/proc"));
    EXPECT_TRUE(PackageBuilder::isMountPoint("/proc/"));
    EXPECT_FALSE(PackageBuilder::isMountPoint(dir.path()));
    EXPECT_FALSE(PackageBuilder::hasMountedRuntimeFilesystems(dir.path()));
    EXPECT_TRUE(PackageBuilder::isCharacterDevice("/dev/null"));
    EXPECT_FALSE(PackageBuilder::isCharacterDevice(dir.path()));
    EXPECT_FALSE(PackageBuilder::isCharacterDevice(dir / "absent"));
}

// A build filesystem root (with a blank in its path) whose runtime filesystems are
// tmpfs mounts, so that each of the five checks can be taken away on its own.
class CvBuildMountedTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so no test here sees an empty root.
        if (!runningAsRoot()) {
            GTEST_SKIP() << "mounting needs root";
        }
        root = dir / "build fs";
        for (const char* sub : {"dev", "proc", "sys", "run"}) {
            fs::create_directories(root / sub);
        }
    }

    // The mounts are local objects of the test bodies, so they are gone before this fixture member
    // is destroyed and its directory removed. A mount held longer would stand in the way of that
    // removal.
    ScratchDir dir;
    fs::path root;
};

TEST_F(CvBuildMountedTest, DevNullCharacterDeviceStandsInForMountedDev)
{
    fs::create_directories(root / "dev/pts");
    // Major 1, minor 3 is the null device on Linux. Here dev is a plain directory, and this node
    // is what makes it count as set up.
    ASSERT_EQ(::mknod((root / "dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    {
        const TmpfsMount pts(root / "dev/pts");
        const TmpfsMount proc(root / "proc");
        const TmpfsMount sys(root / "sys");
        {
            // The inner scope unmounts run alone at its end, while pts, proc and sys stay mounted.
            // The false result that follows can therefore come only from the missing run.
            const TmpfsMount run(root / "run");
            EXPECT_TRUE(PackageBuilder::hasMountedRuntimeFilesystems(root));
            EXPECT_TRUE(PackageBuilder::isMountPoint(root / "run"));
        }
        EXPECT_FALSE(PackageBuilder::hasMountedRuntimeFilesystems(root)) << "run no longer mounted";
    }
    EXPECT_TRUE(mountsBelow(root).empty());
}

TEST_F(CvBuildMountedTest, MountedDevCountsWithoutDevNull)
{
    // dev has to be mounted before dev/pts, as a later mount on dev would hide the one below it.
    // The objects are destroyed in reverse order, so dev/pts is also unmounted before dev, which
    // would otherwise be busy.
    const TmpfsMount dev(root / "dev");
    EXPECT_FALSE(PackageBuilder::hasMountedRuntimeFilesystems(root)) << "dev/pts missing";
    const TmpfsMount pts(root / "dev/pts");
    const TmpfsMount proc(root / "proc");
    const TmpfsMount sys(root / "sys");
    const TmpfsMount run(root / "run");
    EXPECT_TRUE(PackageBuilder::hasMountedRuntimeFilesystems(root));
    // Reached through a link, the mounts are found under the link's target.
    fs::create_directory_symlink(root, dir / "link");
    EXPECT_TRUE(PackageBuilder::hasMountedRuntimeFilesystems(dir / "link"));
}

// ----------------------------------------------------------------------------
// copyFiles

class CvBuildCopyFiles : public testing::Test {
protected:
    void SetUp() override
    {
        source = dir / "source";
        // Neither "out" nor "destination" is created here, so a test that does not prepare them
        // also checks that copyFiles makes the missing parents.
        destination = dir / "out" / "destination";
        writeFile(source / "sub/data.txt", "data", 0640);
        writeFile(source / "tool", "#!/bin/sh\n", 04755);
        fs::create_directories(source / "empty");
        fs::create_symlink("sub/data.txt", source / "relative-link");
        fs::create_symlink("/nonexistent-cvb/target", source / "dangling-link");
        // This link's target is a path into the source tree. The copy must keep that text as it
        // is, neither redirecting it to the destination nor turning the link into a directory.
        fs::create_directory_symlink(source / "sub", source / "dir-link");
    }

    ScratchDir dir;
    fs::path source;
    fs::path destination;
};

TEST_F(CvBuildCopyFiles, KeepsLinksModesAndOwners)
{
    if (runningAsRoot()) {
        ASSERT_EQ(::lchown((source / "tool").c_str(), 1234, 2345), 0);
        // Changing the owner of an executable can clear its set-user-ID bit, so the mode is set
        // again after lchown. copyFiles faces the same order: an owner set after the mode could
        // lose the bit.
        ASSERT_EQ(::chmod((source / "tool").c_str(), 04755), 0);
        ASSERT_EQ(::lchown((source / "relative-link").c_str(), 1234, 2345), 0);
    }
    PackageBuilder::copyFiles(source, destination);

    EXPECT_EQ(readFile(destination / "sub/data.txt"), "data");
    EXPECT_EQ(fs::status(destination / "sub/data.txt").permissions(), static_cast<fs::perms>(0640));
    EXPECT_TRUE(fs::is_directory(destination / "empty"));
    EXPECT_EQ(fs::read_symlink(destination / "relative-link"), "sub/data.txt");
    EXPECT_EQ(fs::read_symlink(destination / "dangling-link"), "/nonexistent-cvb/target");
    ASSERT_TRUE(fs::is_symlink(destination / "dir-link"));
    EXPECT_EQ(fs::read_symlink(destination / "dir-link"), source / "sub");

    struct stat tool {};
    // lstat describes the entry itself. For the link checked further down, stat would report the
    // owner of sub/data.txt instead.
    ASSERT_EQ(::lstat((destination / "tool").c_str(), &tool), 0);
    // The mask drops the file type and keeps the permission bits together with set-user-ID,
    // set-group-ID and sticky.
    EXPECT_EQ(tool.st_mode & 07777, 04755u) << "set-user-ID bit kept";
    if (runningAsRoot()) {
        EXPECT_EQ(tool.st_uid, 1234u);
        EXPECT_EQ(tool.st_gid, 2345u);
        struct stat link {};
        ASSERT_EQ(::lstat((destination / "relative-link").c_str(), &link), 0);
        EXPECT_EQ(link.st_uid, 1234u);
    }
}

TEST_F(CvBuildCopyFiles, ReplacesWhatStandsAtATarget)
{
    writeFile(dir / "outside.txt", "outside");
    fs::create_directories(destination / "sub");
    fs::create_symlink("elsewhere", destination / "relative-link");
    fs::create_symlink("/nonexistent-cvb/other", destination / "dangling-link");
    // A link at a file's place is replaced, not written through.
    fs::create_symlink(dir / "outside.txt", destination / "sub/data.txt");
    // The old text is longer than the 10 bytes that replace it, so an overwrite without truncation
    // would leave a visible tail.
    writeFile(destination / "tool", "old content that is longer than the new", 0600);

    PackageBuilder::copyFiles(source, destination);

    EXPECT_EQ(fs::read_symlink(destination / "relative-link"), "sub/data.txt");
    EXPECT_EQ(fs::read_symlink(destination / "dangling-link"), "/nonexistent-cvb/target");
    EXPECT_FALSE(fs::is_symlink(destination / "sub/data.txt"));
    EXPECT_EQ(readFile(destination / "sub/data.txt"), "data");
    EXPECT_EQ(readFile(dir / "outside.txt"), "outside");
    EXPECT_EQ(readFile(destination / "tool"), "#!/bin/sh\n");
}

// A link that stands at a target's place (left by an earlier build or planted there) is
// replaced: the copy, its owner and its mode never reach what the link points to.
struct LinkAtTargetCase {
    std::string name;
    std::string target;   // relative to the destination
    // Has to exist before the copy, as the test records its owner and mode for the comparison
    // afterwards.
    std::string outside;  // what the link points to, relative to the scratch directory
};

class CvBuildCopyFilesLinkAtTarget : public CvBuildCopyFiles, public testing::WithParamInterface<LinkAtTargetCase> {};

TEST_P(CvBuildCopyFilesLinkAtTarget, IsReplacedNotWrittenThrough)
{
    const auto& c = GetParam();
    // Gives the source entries an owner that the outside files do not get, so an ownership change
    // that went through the link would show up. The mode of "tool" follows last because lchown can
    // clear its set-user-ID bit.
    if (runningAsRoot()) {
        for (const char* entry : {"sub", "sub/data.txt", "tool"}) {
            ASSERT_EQ(::lchown((source / entry).c_str(), 1234, 2345), 0);
        }
        ASSERT_EQ(::chmod((source / "tool").c_str(), 04755), 0);
    }
    // Mode 0600 differs from the 0640 and 04755 of the source files, so a mode applied through the
    // link would be noticed as well.
    writeFile(dir / "outside/dir/keep", "keep", 0600);
    writeFile(dir / "outside/file", "outside", 0600);
    fs::permissions(dir / "outside/dir", static_cast<fs::perms>(0700));
    // Only the parent is created, so the link can take the target's own name: for "sub/data.txt"
    // that is destination/sub, for "tool" the destination itself.
    fs::create_directories((destination / c.target).parent_path());
    fs::create_symlink(dir / c.outside, destination / c.target);
    struct stat before {};
    ASSERT_EQ(::stat((dir / c.outside).c_str(), &before), 0);

    PackageBuilder::copyFiles(source, destination);

    EXPECT_FALSE(fs::is_symlink(destination / c.target));
    struct stat copy {};
    struct stat original {};
    ASSERT_EQ(::lstat((destination / c.target).c_str(), &copy), 0);
    ASSERT_EQ(::lstat((source / c.target).c_str(), &original), 0);
    // st_mode includes the file type, so this also fails when a link or a file stands where a
    // directory belongs.
    EXPECT_EQ(copy.st_mode, original.st_mode);
    EXPECT_EQ(copy.st_uid, original.st_uid);
    EXPECT_EQ(copy.st_gid, original.st_gid);

    struct stat after {};
    ASSERT_EQ(::stat((dir / c.outside).c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(readFile(dir / "outside/file"), "outside");
    // When "sub" is the link, following it would put data.txt into outside/dir. The listing must
    // still hold nothing but "keep".
    std::vector<fs::path> outsideEntries;
    for (const auto& entry : fs::directory_iterator(dir / "outside/dir")) {
        outsideEntries.push_back(entry.path().filename());
    }
    EXPECT_EQ(outsideEntries, std::vector<fs::path>{"keep"});
}

INSTANTIATE_TEST_SUITE_P(Cases, CvBuildCopyFilesLinkAtTarget,
                         testing::Values(LinkAtTargetCase{"AtAFile", "sub/data.txt", "outside/file"},
                                         LinkAtTargetCase{"AtASetUserIdProgram", "tool", "outside/file"},
                                         LinkAtTargetCase{"AtADirectory", "sub", "outside/dir"}),
                         RowName());

// Chooses whether copyFiles gets its source as an absolute path or as "source", relative to the
// working directory.
struct CopyErrorCase {
    std::string name;
    bool relativeRoot;
};

class CvBuildCopyFilesError : public CvBuildCopyFiles, public testing::WithParamInterface<CopyErrorCase> {};

// A named pipe cannot be copied like a file: opening it for reading would normally block until a
// writer appears. The copy has to report it instead.
TEST_P(CvBuildCopyFilesError, NamedPipeFailsWithTheEntrysAbsolutePath)
{
    ASSERT_EQ(::mkfifo((source / "sub/pipe").c_str(), 0644), 0);
    const WorkingDirectoryGuard enter(dir.path());
    const fs::path root = GetParam().relativeRoot ? fs::path("source") : source;
    try {
        PackageBuilder::copyFiles(root, destination);
        FAIL() << "no error";
    } catch (const CopyFilesError& error) {
        // The error keeps the root as the caller wrote it but makes the failing entry absolute.
        // With the root "source", error.source stays "source" while error.file is the working
        // directory followed by source/sub/pipe.
        const fs::path expectedFile = fs::current_path() / "source/sub/pipe";
        EXPECT_EQ(error.source, root);
        EXPECT_EQ(error.destination, destination);
        EXPECT_EQ(error.file, expectedFile);
        const std::string head = "copyFiles error:\nwas copying '" + root.string() + "' -> '" + destination.string() +
                                 "'\nfail while copying file '" + expectedFile.string() + "'\nreason: ";
        const std::string message = error.what();
        // rfind with position 0 can match only at the start, so this is a prefix test. The reason
        // after the prefix is not pinned, just required to be non-empty.
        ASSERT_EQ(message.rfind(head, 0), 0u) << message;
        EXPECT_GT(message.size(), head.size()) << "the reason is given";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CvBuildCopyFilesError,
                         testing::Values(CopyErrorCase{"AbsoluteRoot", false}, CopyErrorCase{"RelativeRoot", true}),
                         RowName());

TEST_F(CvBuildCopyFiles, MissingSourceIsAFileSystemErrorNotACopyError)
{
    try {
        PackageBuilder::copyFiles(dir / "absent", destination);
        FAIL() << "no error";
    } catch (const CopyFilesError&) {
        // This handler comes first so that a CopyFilesError is reported even if it were derived
        // from filesystem_error, which the next handler accepts.
        FAIL() << "CopyFilesError for a missing source root";
    } catch (const fs::filesystem_error&) {
    }
}

// ----------------------------------------------------------------------------
// Package source discovery

class CvBuildSourceDiscovery : public testing::Test {
protected:
    void SetUp() override
    {
        sources = dir / "sources";
        for (const char* package : {"x-y", "x/y", "os/base/a", "os/base/a/src/inner", "real"}) {
            writeFile(sources / package / "package.yml", "name: x\n");
        }
        fs::create_directories(sources / "linked");
        // A relative link target is resolved from the link's own directory, so this one reaches
        // sources/real/package.yml and makes "linked" a package directory.
        fs::create_symlink("../real/package.yml", sources / "linked/package.yml");
        fs::create_directories(sources / "dangling");
        // The entries from here on must not be found: a link to nothing, a directory called
        // package.yml, and a file name with a capital letter.
        fs::create_symlink("../nothing.yml", sources / "dangling/package.yml");
        fs::create_directories(sources / "dir-named/package.yml");
        writeFile(sources / "other/Package.yml", "name: x\n");
    }

    // Sets just the one configuration value this search is tested with; the result keeps whatever
    // form, relative or absolute, the given path had.
    std::vector<fs::path> discover(const std::string& packageSources)
    {
        PkgBuildCli cli{};
        cli.buildConfig.packageSources = packageSources;
        return cli.packageSourceDirectories();
    }

    ScratchDir dir;
    fs::path sources;
};

TEST_F(CvBuildSourceDiscovery, FindsEveryPackageDirectoryInPathOrder)
{
    // Paths are ordered element by element, not as text. "x/y" comes before "x-y" because the
    // element "x" is a prefix of "x-y", although '-' sorts before '/' in a plain string
    // comparison. A package inside another one, such as os/base/a/src/inner, is listed too.
    const std::vector<fs::path> expected = {sources / "linked", sources / "os/base/a", sources / "os/base/a/src/inner",
                                            sources / "real", sources / "x/y", sources / "x-y"};
    EXPECT_EQ(discover(sources.string()), expected);
}

TEST_F(CvBuildSourceDiscovery, RelativeSourcesGiveRelativeDirectories)
{
    const WorkingDirectoryGuard enter(dir.path());
    const auto found = discover("sources");
    ASSERT_EQ(found.size(), 6u);
    EXPECT_EQ(found.front(), fs::path("sources/linked"));
    EXPECT_EQ(found.back(), fs::path("sources/x-y"));
}

// What a package's build staged, kept with --keep-dist, is that package's output; a
// "dist" directory anywhere else is searched as any other.
TEST_F(CvBuildSourceDiscovery, SkipsTheKeptDistOfAPackageOnly)
{
    // "real" has a package.yml, so its dist is skipped at every depth. The other two stay in the
    // result because the directory directly above them is no package: neither "sources" nor
    // "os/base/a/src" has a package.yml, even though os/base/a further up does.
    writeFile(sources / "real/dist/package.yml", "name: x\n");
    writeFile(sources / "real/dist/files/usr/share/package.yml", "name: x\n");
    writeFile(sources / "dist/tool/package.yml", "name: x\n");
    writeFile(sources / "os/base/a/src/dist/package.yml", "name: x\n");
    const std::vector<fs::path> expected = {sources / "dist/tool",          sources / "linked",
                                            sources / "os/base/a",          sources / "os/base/a/src/dist",
                                            sources / "os/base/a/src/inner", sources / "real",
                                            sources / "x/y",                sources / "x-y"};
    EXPECT_EQ(discover(sources.string()), expected);
}

struct DiscoveryErrorCase {
    std::string name;
    std::string relativePath;
    // Ends with the opening quote; the test appends the path and the closing quote.
    std::string messageStart;
};

class CvBuildSourceDiscoveryError : public CvBuildSourceDiscovery,
                                    public testing::WithParamInterface<DiscoveryErrorCase> {};

TEST_P(CvBuildSourceDiscoveryError, NamesThePathAsWritten)
{
    const WorkingDirectoryGuard enter(dir.path());
    try {
        discover(GetParam().relativePath);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        // The comparison covers the full message. A filesystem_error is a runtime_error too and
        // would be caught here, but its different text would fail the check.
        EXPECT_EQ(error.what(), GetParam().messageStart + GetParam().relativePath + "'");
    }
}

// A dangling link counts as missing since existence is judged by its target, while a regular file
// exists and gets the other message.
INSTANTIATE_TEST_SUITE_P(
    Cases, CvBuildSourceDiscoveryError,
    testing::Values(DiscoveryErrorCase{"Missing", "no/such/dir", "Package sources directory does not exist: '"},
                    DiscoveryErrorCase{"DanglingLink", "sources/dangling/package.yml",
                                       "Package sources directory does not exist: '"},
                    DiscoveryErrorCase{"RegularFile", "sources/real/package.yml",
                                       "Package sources path is not a directory: '"}),
    RowName());

// ----------------------------------------------------------------------------
// The builder's own paths

TEST(CvBuildBuilderPaths, AreMadeAbsoluteWithoutNormalising)
{
    ScratchDir dir;
    const WorkingDirectoryGuard enter(dir.path());
    Corvane::Linux::PkgConfig pkgConfig;
    pkgConfig.shareDir = "share";
    Corvane::Linux::BuildConfig buildConfig;
    buildConfig.template_ = "tmpl";
    // The ".." and the trailing slash are there to show that the working directory is put in front
    // and the rest stays as written.
    buildConfig.workDir = "a/../fs/";
    // An empty setting has to stay empty; made absolute, it would turn into the working directory.
    buildConfig.packageSources = "";
    buildConfig.packageRepo = "repo";
    // Stays relative, unlike the repository path, because it names a place inside the build
    // filesystem and not on the host.
    buildConfig.pkgDatabasePath = "var/db";
    const PackageBuilder builder(pkgConfig, buildConfig);
    const fs::path here = fs::current_path();
    EXPECT_EQ(builder.pkgConfig.shareDir, (here / "share").string());
    EXPECT_EQ(builder.buildConfig.workDir, (here / "a/../fs/").string());
    EXPECT_EQ(builder.buildConfig.packageSources, "");
    EXPECT_EQ(builder.buildConfig.packageRepo, (here / "repo").string());
    EXPECT_EQ(builder.buildConfig.template_, "tmpl");
    EXPECT_EQ(builder.buildConfig.pkgDatabasePath, "var/db");
    EXPECT_EQ(builder.getBuildHomeDir(), builder.buildHomeDir);
    EXPECT_EQ(builder.buildDir, here / "a/../fs/" / "pkg-build" / "build");
    EXPECT_EQ(builder.scriptsDir, here / "share/cv-build/bin");
    EXPECT_EQ(builder.createShellConfig(true).shellCommand,
              "/usr/sbin/chroot " + (here / "a/../fs/").string() + " bash --noediting");
}

TEST(CvBuildBuilderPaths, ChrootOfAWorkDirWithWhiteSpaceIsRefused)
{
    // The chroot path stands unquoted in the runner's shell setting, which is split at
    // white space; packing under fakeroot does not involve it.
    Corvane::Linux::BuildConfig buildConfig;
    buildConfig.workDir = "/srv/build fs";
    // Construction accepts the path; the refusal comes only when the chroot shell is asked for, so
    // the fakeroot shell remains available from the same builder.
    const PackageBuilder builder({}, buildConfig);
    try {
        builder.createShellConfig(true);
        FAIL() << "expected a refusal";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Build filesystem path must not contain white space: '/srv/build fs'");
    }
    EXPECT_EQ(builder.createShellConfig(false).shellCommand, "/usr/bin/fakeroot -u");
}

TEST(CvBuildScriptVariables, ANameTheEnvironmentRefusesIsAnErrorNotIgnored)
{
    // A build.sh started without its variables would stage its files somewhere else.
    EXPECT_THROW(PackageBuilder::setEnvironmentVariables({{"CVPM_BAD=NAME", "/pkg-build/build"}}), std::system_error);
    // Joining name and value into one string would have defined CVPM_BAD with the value
    // "NAME=/pkg-build/build"; this shows that no such variable was left.
    EXPECT_EQ(std::getenv("CVPM_BAD"), nullptr);
}

TEST(CvBuildBuilderPaths, EmptyWorkDirGivesARelativeBuildHome)
{
    const PackageBuilder builder({}, {});
    // With no work directory the build home must not become /pkg-build at the host's root, which
    // joining with an added slash would give.
    EXPECT_EQ(builder.buildHomeDir, fs::path("pkg-build"));
    EXPECT_EQ(builder.buildConfig.workDir, "");
}

} // namespace
