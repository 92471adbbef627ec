// The distribution's build-filesystem scripts, on their own and as the builder drives
// them.
#include "tests/cv-build/cvBuildTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace Corvane::Test;
using namespace Corvane::Test::CvBuild;

namespace {

// Runs a script with stand-ins of every program that could change the file system
// first in PATH: a refusal that regressed can then only reach the stand-ins' log.
class CvBuildScriptRefusal : public testing::TestWithParam<std::tuple<std::string, std::string>> {
protected:
    void SetUp() override
    {
        for (const char* program : {"rm", "mount", "umount", "cp", "tar", "mkdir"}) {
            writeFile(dir / "fake-bin" / program,
                      "#!/bin/sh\necho \"$0 $*\" >> " + quote((dir / "fake.log").string()) + "\n", 0755);
        }
        fs::create_directory_symlink("/usr", dir / "link-to-usr");
    }

    // GoogleTest builds a new fixture object for each case, so each one starts without a fake.log.
    ScratchDir dir;
};

TEST_P(CvBuildScriptRefusal, RefusesSystemDirectoriesHoweverWritten)
{
    const auto& [script, givenPath] = GetParam();
    // Parameter values are fixed before any scratch directory exists, so "{link}" is a placeholder
    // that is replaced here by this run's link.
    const std::string path = givenPath == "{link}" ? (dir / "link-to-usr").string() : givenPath;
    std::string command = "PATH=" + quote((dir / "fake-bin").string()) + ":\"$PATH\" " + quote(projectScript(script).string());
    // This script takes the template first and the build directory second. The scratch directory
    // serves as an existing template, so that the refusal concerns the second argument.
    if (script == "prepare-build-fs") {
        command += " " + quote(dir.path().string());
    }
    // Quoting keeps "" and "  " as one argument each; unquoted, the shell would drop them and the
    // script would see a missing argument instead of an empty one.
    command += " " + quote(path);
    const auto result = runCommand(command);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(contains(result.output, "refusing")) << result.output;
    EXPECT_FALSE(fs::exists(dir / "fake.log")) << readFile(dir / "fake.log");
}

// Four scripts times eight paths give 32 cases. The paths reach a system directory by a trailing
// slash, a doubled slash, "..", a trailing "." or a link, or are empty or blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, CvBuildScriptRefusal,
    testing::Combine(testing::Values("prepare-build-fs", "mount-build-chroot", "umount-build-chroot", "clean-build-fs"),
                     testing::Values("/", "/usr/", "//tmp", "/var/../etc", "/home/.", "", "  ", "{link}")),
    [](const testing::TestParamInfo<std::tuple<std::string, std::string>>& row) {
        // The index keeps the names unique where the path itself cannot appear in them. The path
        // varies fastest, so prepare-build-fs with "/" becomes prepare_build_fs_0 and
        // mount-build-chroot with "/" becomes mount_build_chroot_8.
        std::string name = std::get<0>(row.param) + "_" + std::to_string(row.index);
        for (auto& c : name) {
            // GoogleTest accepts only letters, digits and underscores in a case name. The cast is
            // needed because isalnum is undefined for negative char values.
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

// The real scripts through the builder's own operations, on a build filesystem whose
// path holds a blank and a single quote.
class CvBuildBuildFsLifecycle : public testing::Test {
protected:
    // A skip here keeps the test body from running, but TearDown still runs.
    void SetUp() override
    {
        if (!runningAsRoot()) {
            GTEST_SKIP() << "mounting needs root";
        }
        writeFile(dir / "template/etc/os-release", "NAME=test\n");
        // The target does not exist, so a copy that followed links instead of copying them could
        // not reproduce this entry.
        fs::create_symlink("/nonexistent-cvb", dir / "template/etc/dangling");
        files = ConfigFiles::below(dir.path(), projectShareDir(), "it's a build fs");
        writeConfig();
    }

    // Runs after a failed assertion too, and before the members are destroyed, so mounts left by a
    // broken test are detached while the scratch directory is still in use.
    void TearDown() override { detachMountsBelow(dir.path()); }

    // Writes the fields of files to disk and loads them back into cli. A test that changes files
    // must call this again, or cli goes on with the values loaded before.
    void writeConfig()
    {
        files.write(configDir());
        cli.pkgConfig.loadConfig(configDir().string());
        cli.buildConfig.load(configDir().string());
        parseCommandLine(cli, {"-c", configDir().string()});
    }

    fs::path configDir() const { return dir / "config"; }
    // Taken from files on each call, so it is meaningful only once SetUp has filled files in.
    fs::path workDir() const { return files.workDir; }

    ScratchDir dir{"cvbuild-lifecycle-"};
    ConfigFiles files;
    PkgBuildCli cli{};
};

TEST_F(CvBuildBuildFsLifecycle, PrepareMountRemountUnmountClean)
{
    cli.prepareBuildFs();
    EXPECT_EQ(readFile(workDir() / "etc/os-release"), "NAME=test\n");
    EXPECT_EQ(fs::read_symlink(workDir() / "etc/dangling"), "/nonexistent-cvb");

    PackageBuilder builder(cli.pkgConfig, cli.buildConfig);
    builder.mountBuildFs(configDir().string());
    ASSERT_TRUE(builder.isBuildFsMounted());
    // The five mounts are the baseline for the steps below: a second mount that stacked on top of
    // the first would raise the count.
    EXPECT_EQ(mountsBelow(workDir()).size(), 5u);
    builder.mountBuildFs(configDir().string());
    EXPECT_EQ(mountsBelow(workDir()).size(), 5u) << "mounting twice mounts nothing more";

    // Preparing again gives a fresh copy and leaves it mounted as it was.
    writeFile(workDir() / "leftover", "x");
    // On a mounted filesystem this unmounts, runs the script and mounts again. The leftover file
    // must vanish with the old copy, while the template's files and all five mounts must be back
    // afterwards.
    cli.prepareBuildFs();
    EXPECT_FALSE(fs::exists(workDir() / "leftover"));
    EXPECT_TRUE(fs::exists(workDir() / "etc/os-release"));
    EXPECT_TRUE(builder.isBuildFsMounted());
    EXPECT_EQ(mountsBelow(workDir()).size(), 5u);

    // Cleaning a mounted build filesystem would reach the host's /dev: refused.
    try {
        // If the call returns normally, FAIL records the failure and returns from the test. Only a
        // std::runtime_error is caught and compared; the script's exit status is part of its text.
        cli.cleanBuildFs();
        FAIL() << "cleaned while mounted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "clean-build-fs failed with exit code 1");
    }
    // A removal that went through the mounted dev would delete the host's own nodes, so the device
    // is checked both inside the build filesystem and on the host.
    EXPECT_TRUE(PackageBuilder::isCharacterDevice(workDir() / "dev/null"));
    EXPECT_TRUE(PackageBuilder::isCharacterDevice("/dev/null"));

    cli.tearDownBuildFs(builder, configDir().string());
    // Looks below the whole scratch directory, because workDir itself is gone after the teardown.
    EXPECT_EQ(mountsBelow(dir.path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(workDir()));
    EXPECT_TRUE(PackageBuilder::isCharacterDevice("/dev/null"));

    // Nothing mounted and nothing there are no errors.
    builder.unmountBuildFs(configDir().string());
    // No expectation follows: an exception from this call or the one before it would fail the
    // test.
    cli.cleanBuildFs();
}

// A build filesystem on a file system of its own cannot be removed, only emptied.
TEST_F(CvBuildBuildFsLifecycle, WorkDirThatIsAMountPointIsEmptiedNotRemoved)
{
    const TmpfsMount own(workDir());
    writeFile(workDir() / "stale/deeper/file", "from an earlier build\n");
    // A shell "*" does not match names that begin with a dot, so this file catches an emptying
    // that relies on it alone.
    writeFile(workDir() / ".hidden", "x");

    cli.prepareBuildFs();
    EXPECT_FALSE(fs::exists(workDir() / "stale"));
    EXPECT_FALSE(fs::exists(workDir() / ".hidden"));
    EXPECT_EQ(readFile(workDir() / "etc/os-release"), "NAME=test\n");
    // Still being a mount point shows that the directory was emptied in place, not unmounted and
    // made anew.
    EXPECT_TRUE(PackageBuilder::isMountPoint(workDir()));

    cli.cleanBuildFs();
    EXPECT_TRUE(PackageBuilder::isMountPoint(workDir()));
    EXPECT_TRUE(fs::is_empty(workDir()));
}

TEST_F(CvBuildBuildFsLifecycle, TemplateMayBeATarArchive)
{
    // With -C and ".", the archive holds names relative to the template, so etc/os-release unpacks
    // directly below workDir and not below a template directory.
    const auto packed = runCommand("tar -cjf " + quote((dir / "template.tar.bz2").string()) + " -C " +
                                   quote((dir / "template").string()) + " .");
    ASSERT_EQ(packed.exitCode, 0) << packed.output;
    files.templatePath = (dir / "template.tar.bz2").string();
    writeConfig();
    cli.prepareBuildFs();
    EXPECT_EQ(readFile(workDir() / "etc/os-release"), "NAME=test\n");
    cli.cleanBuildFs();
    EXPECT_FALSE(fs::exists(workDir()));
}

TEST_F(CvBuildBuildFsLifecycle, MissingTemplateFailsThePreparation)
{
    // Everything else in the configuration stays as SetUp made it, so the missing template is the
    // one thing that can make the script fail here.
    files.templatePath = (dir / "absent").string();
    writeConfig();
    try {
        cli.prepareBuildFs();
        FAIL() << "prepared without a template";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "prepare-build-fs failed with exit code 1");
    }
}

TEST_F(CvBuildBuildFsLifecycle, LinkInPlaceOfAMountPointIsRefused)
{
    // The directory is made by hand, since preparing it would replace it together with the planted
    // link. Mounting follows links, so a mount on workDir/run would land on the host's /run.
    fs::create_directories(workDir());
    fs::create_directory_symlink("/run", workDir() / "run");
    PackageBuilder builder(cli.pkgConfig, cli.buildConfig);
    try {
        builder.mountBuildFs(configDir().string());
        FAIL() << "mounted onto a link";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "mount-build-chroot failed with exit code 1");
    }
    EXPECT_EQ(mountsBelow(workDir()), std::vector<std::string>{}) << "the mounts before it were taken down";
}

TEST_F(CvBuildBuildFsLifecycle, FailedPreparationOfAMountedBuildFsMountsItAgain)
{
    // Mounting and unmounting are delegated to the real scripts, so the mounts are real, while
    // preparation fails with 9. That differs from the 1 seen in the other tests, so the message
    // shows that the status is passed on unchanged.
    const StandInScripts scripts(dir / "stand-in-share");
    scripts.delegate("mount-build-chroot");
    scripts.delegate("umount-build-chroot");
    scripts.failWith("prepare-build-fs", 9);
    files.shareDir = scripts.shareDir.string();
    writeConfig();
    fs::create_directories(workDir());

    PackageBuilder builder(cli.pkgConfig, cli.buildConfig);
    builder.mountBuildFs(configDir().string());
    ASSERT_TRUE(builder.isBuildFsMounted());
    try {
        cli.prepareBuildFs();
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "prepare-build-fs failed with exit code 9");
    }
    const std::string work = "[" + workDir().string() + "]";
    // The first call comes from the explicit mount; the other three come from prepareBuildFs:
    // unmount, failed preparation, mount again. The brackets mark where each argument begins and
    // ends, which shows that a path with blanks arrives as one argument.
    EXPECT_EQ(scripts.calls(),
              (std::vector<std::string>{"mount-build-chroot " + work, "umount-build-chroot " + work,
                                        "prepare-build-fs [" + files.templatePath + "] " + work,
                                        "mount-build-chroot " + work}));
    EXPECT_TRUE(builder.isBuildFsMounted());

    // Mounted already: the mount operation runs nothing; unmounting always runs.
    scripts.clearCalls();
    builder.mountBuildFs(configDir().string());
    EXPECT_EQ(scripts.calls(), std::vector<std::string>{});
    builder.unmountBuildFs(configDir().string());
    builder.unmountBuildFs(configDir().string());
    // The second unmount finds nothing mounted and still runs the script, hence two equal entries.
    EXPECT_EQ(scripts.calls(), (std::vector<std::string>{"umount-build-chroot " + work, "umount-build-chroot " + work}));
    EXPECT_EQ(mountsBelow(workDir()), std::vector<std::string>{});
}

// strip-debug-from-package on a staging tree.
TEST(CvBuildStripScript, StripsElfFilesAndKeepsEverythingElse)
{
    ScratchDir dir;
    const fs::path staging = dir / "dist";
    // The exit status 7 serves as proof further down that the stripped program still runs.
    writeFile(dir / "prog.c", "int main(void) { return 7; }\n");
    writeFile(dir / "lib.c", "int answer(void) { return 42; }\n");
    fs::create_directories(staging / "files/usr/bin");
    ASSERT_EQ(runCommand("cc -g -o " + quote((staging / "files/usr/bin/prog").string()) + " " +
                         quote((dir / "prog.c").string()))
                  .exitCode,
              0);
    // A static archive is the second kind of file to strip. The object in it is compiled with -g,
    // and the cd lets ar work with plain names.
    ASSERT_EQ(runCommand("cd " + quote(dir.path().string()) + " && cc -g -c lib.c && ar rcs libanswer.a lib.o").exitCode, 0);
    writeFile(staging / "files/usr/lib/libanswer.a", readFile(dir / "libanswer.a"), 0644);
    writeFile(staging / "files/usr/share/doc/readme", "not an ELF file\n", 0640);
    fs::create_symlink("prog", staging / "files/usr/bin/prog-link");
    ASSERT_EQ(::chmod((staging / "files/usr/bin/prog").c_str(), 04755), 0);
    if (runningAsRoot()) {
        ASSERT_EQ(::chown((staging / "files/usr/bin/prog").c_str(), 1234, 2345), 0);
        // On Linux chown clears the set-user-ID bit of an executable, so the mode has to be set
        // again after it.
        ASSERT_EQ(::chmod((staging / "files/usr/bin/prog").c_str(), 04755), 0);
    }
    // Gives the number of section lines that name .debug_info, as "1\n" or "0\n". grep exits with
    // 1 when it counts zero, which "|| true" hides.
    auto debugInfo = [](const fs::path& file) {
        return runCommand("objdump -h " + quote(file.string()) + " | grep -c '\\.debug_info' || true").output;
    };
    // Makes sure there was debug information to begin with; otherwise the "0\n" expected after the
    // script would prove nothing.
    ASSERT_EQ(debugInfo(staging / "files/usr/bin/prog"), "1\n");

    const auto result = runCommand("cd " + quote(dir.path().string()) + " && bash " +
                                   quote(projectScript("strip-debug-from-package").string()) + " dist");
    ASSERT_EQ(result.exitCode, 0) << result.output;

    EXPECT_EQ(debugInfo(staging / "files/usr/bin/prog"), "0\n");
    EXPECT_EQ(debugInfo(staging / "files/usr/lib/libanswer.a"), "0\n");
    EXPECT_EQ(runCommand(quote((staging / "files/usr/bin/prog").string())).exitCode, 7);
    EXPECT_EQ(readFile(staging / "files/usr/share/doc/readme"), "not an ELF file\n");
    // The link must still be a link with the same text, not a stripped copy of its target.
    EXPECT_EQ(fs::read_symlink(staging / "files/usr/bin/prog-link"), "prog");
    struct stat prog {};
    ASSERT_EQ(::stat((staging / "files/usr/bin/prog").c_str(), &prog), 0);
    // The mask removes the file type bits and keeps the permissions together with set-user-ID,
    // set-group-ID and sticky.
    EXPECT_EQ(prog.st_mode & 07777, 04755u);
    if (runningAsRoot()) {
        EXPECT_EQ(prog.st_uid, 1234u);
    }
}

// Each kind of staged file, with odd names, set-user-ID and read-only modes and other
// owners; the script runs under fakeroot the way the builder runs it.
TEST(CvBuildStripScript, StripsHostObjectsOnlyAndKeepsEveryOwnerAndMode)
{
    enum class Kind { HostElf, ForeignElf, Text, Zeros, ShortElfStart };
    struct Staged {
        std::string name;
        Kind kind;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    // The names are chosen to break careless handling: "-n" looks like an option, blanks split
    // words, and a newline splits a list that is read by lines. Among the modes are one without
    // write permission, one with set-user-ID and one with set-group-ID.
    const std::vector<Staged> staged = {
        {"usr/bin/-n", Kind::HostElf, 04755, 1000, 1000},
        {"usr/bin/read only", Kind::HostElf, 0555, 1000, 1000},
        {"usr/bin/new\nline", Kind::HostElf, 02711, 0, 50},
        {"usr/lib/foreign/prog", Kind::ForeignElf, 0755, 1234, 4321},
        {"usr/share/-text with blanks", Kind::Text, 0600, 1234, 4321},
        {"usr/share/zeros", Kind::Zeros, 0444, 0, 0},
        {"usr/share/elf-start", Kind::ShortElfStart, 0644, 0, 0},
    };
    ScratchDir dir;
    writeFile(dir / "prog.c", "int main(void) { return 7; }\n");
    ASSERT_EQ(runCommand("cc -g -o " + quote((dir / "prog").string()) + " " + quote((dir / "prog.c").string())).exitCode, 0);
    const std::string program = readFile(dir / "prog");
    // The same program for a machine number that no binutils knows.
    std::string foreign = program;
    // Bytes 18 and 19 of an ELF header hold the machine number; in a little-endian file 34 12
    // reads as 0x1234. The rest of the file stays a well-formed ELF program.
    foreign[18] = '\x34';
    foreign[19] = '\x12';
    const fs::path files = dir / "dist/files";
    std::map<std::string, std::string> before;
    for (const auto& file : staged) {
        std::string content;
        switch (file.kind) {
        case Kind::HostElf: content = program; break;
        case Kind::ForeignElf: content = foreign; break;
        case Kind::Text: content = "plain text\n"; break;
        case Kind::Zeros: content = std::string(1 << 20, '\0'); break;
        // Three of the four bytes of the ELF magic, so the file ends before it can be recognised.
        // An octal escape takes at most three digits, so the E stays a letter.
        case Kind::ShortElfStart: content = "\177EL"; break;
        }
        writeFile(files / file.name, content, file.mode);
        // Only root can give files to other owners, so the owner checks below are also limited to
        // root. The chmod comes last because chown may clear the special bits.
        if (runningAsRoot()) {
            ASSERT_EQ(::chown((files / file.name).c_str(), file.uid, file.gid), 0);
            ASSERT_EQ(::chmod((files / file.name).c_str(), file.mode), 0);
        }
        before[file.name] = content;
    }

    // With -u fakeroot reports the real owner of files it has not seen before instead of root, so
    // the script sees the owners set above.
    const auto result = runCommand("cd " + quote(dir.path().string()) + " && fakeroot -u bash " +
                                   quote(projectScript("strip-debug-from-package").string()) + " dist");
    // An object the tools cannot handle is reported and left alone, but does not make the script
    // fail.
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(contains(result.output, "strip-debug-from-package: leaving dist/files/usr/lib/foreign/prog as it is: "))
        << result.output;

    for (const auto& file : staged) {
        const fs::path path = files / file.name;
        const std::string after = readFile(path);
        if (file.kind == Kind::HostElf) {
            EXPECT_LT(after.size(), program.size()) << file.name << " is stripped";
            EXPECT_EQ(runCommand("objdump -h " + quote(path.string()) + " | grep -c '\\.debug_info' || true").output, "0\n")
                << file.name;
            EXPECT_EQ(runCommand(quote(path.string())).exitCode, 7) << file.name;
        } else {
            EXPECT_EQ(after, before[file.name]) << file.name << " is left as it is";
        }
        struct stat status {};
        // lstat does not follow links, so a file replaced by a link would show up here as a
        // different mode.
        ASSERT_EQ(::lstat(path.c_str(), &status), 0) << file.name;
        EXPECT_EQ(status.st_mode & 07777, file.mode) << file.name;
        if (runningAsRoot()) {
            EXPECT_EQ(status.st_uid, file.uid) << file.name;
            EXPECT_EQ(status.st_gid, file.gid) << file.name;
        }
    }
}

TEST(CvBuildStripScript, StagingDirectoryWhoseNameBeginsWithADashIsStripped)
{
    ScratchDir dir;
    writeFile(dir / "prog.c", "int main(void) { return 7; }\n");
    fs::create_directories(dir / "-dist/files");
    ASSERT_EQ(runCommand("cc -g -o " + quote((dir / "-dist/files/prog").string()) + " " + quote((dir / "prog.c").string()))
                  .exitCode,
              0);
    // What follows the script's name goes to the script and not to bash, so "-dist" arrives there
    // as written, where a tool given it bare could take it for an option.
    const auto result = runCommand("cd " + quote(dir.path().string()) + " && bash " +
                                   quote(projectScript("strip-debug-from-package").string()) + " -dist");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(runCommand("objdump -h " + quote((dir / "-dist/files/prog").string()) + " | grep -c '\\.debug_info' || true")
                  .output,
              "0\n")
        << result.output;
}

TEST(CvBuildStripScript, MissingStagingDirectoryFails)
{
    ScratchDir dir;
    // No dist directory was made in the scratch directory, so the script has nothing to work on
    // and must say so by its status.
    const auto result = runCommand("cd " + quote(dir.path().string()) + " && bash " +
                                   quote(projectScript("strip-debug-from-package").string()) + " dist");
    EXPECT_EQ(result.exitCode, 1);
}

} // namespace
