// Which packages a run builds, decided by the build filesystem's package database, and
// the working directory around the mode bodies. The database is filled by installing
// real archives; a build that is attempted fails at once, since the build filesystem
// here holds no shell.
#include "tests/cv-build/cvBuildTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace fs = std::filesystem;
using namespace Corvane::Test;
using namespace Corvane::Test::CvBuild;

namespace {

using Corvane::Test::CvBuild::PrintTo;

class CvBuildOrchestration : public testing::Test {
protected:
    void SetUp() override
    {
        // Two databases are in play: this one stands for the host's, while pkgDatabasePath below
        // is looked up inside workDir. Decisions about skipping rest on the second.
        cli.pkgConfig.database = "host.db";
        cli.pkgConfig.shareDir = scripts.shareDir.string();
        cli.buildConfig.template_ = "unused";
        cli.buildConfig.workDir = (dir / "build-fs").string();
        cli.buildConfig.packageSources = (dir / "sources").string();
        cli.buildConfig.packageRepo = (dir / "repo").string();
        cli.buildConfig.pkgDatabasePath = "/var/lib/cvpm/packages.db";
        fs::create_directories(dir / "build-fs");
        // StandInScripts creates just cv-build/bin in its share directory. The package manager
        // gets the same directory as its shareDir, so the project's cvpm part is copied in beside
        // it.
        fs::copy(projectShareDir() / "cvpm", scripts.shareDir / "cvpm", fs::copy_options::recursive);
    }

    // Installs a package of that name and version into the build filesystem.
    void installIntoBuildFs(const std::string& name, const std::string& version)
    {
        const fs::path staging = dir / ("staging-" + name);
        writeFile(staging / "package.yml", packageYaml(name, version));
        writeFile(staging / "files/usr/share" / name / "marker", version);
        const fs::path archive = dir / (name + ".cvpm.tar.bz2");
        packDirectory(staging, archive);
        auto config = cli.pkgConfig;
        // A copy of the configuration is pointed at the build database, and the prefix below moves
        // both database and files under build-fs. The entry ends up in
        // build-fs/var/lib/cvpm/packages.db, where the builder looks.
        config.database = cli.buildConfig.pkgDatabasePath;
        PackageManager manager(config, false);
        manager.setInstallPrefix(cli.buildConfig.workDir);
        // The installer's messages are captured and dropped, which keeps them out of the output
        // that a test later compares with an empty string.
        testing::internal::CaptureStderr();
        manager.install(archive.string(), false);
        testing::internal::GetCapturedStderr();
    }

    // Sources lie in a directory named after the package under os/base, which is where
    // dependencies are looked up by name. The build.sh does nothing, as it is not expected to run.
    void source(const std::string& name, const std::string& version, const std::vector<std::string>& depends = {})
    {
        writePackageSource(dir / "sources/os/base" / name, packageYaml(name, version, depends), "#!/bin/bash\n");
    }

    // Runs a step of a new builder on the package of a source directory, in that
    // directory; gives what the step wrote to standard error and the error's message,
    // if any.
    std::pair<std::string, std::string> inSource(const std::string& name,
                                                 const std::function<void(PackageBuilder&, Package&)>& step,
                                                 const std::unordered_set<std::string>& built = {})
    {
        // A new builder carries no record over from an earlier call; what it takes as already
        // built is exactly the set passed in.
        PackageBuilder builder(cli.pkgConfig, cli.buildConfig);
        builder.builtPackages = built;
        // Entered before the load because package.yml, dist and the local archive are addressed
        // relative to the working directory. The guard goes back when the function returns, also
        // if loading throws.
        const WorkingDirectoryGuard enter(dir / "sources/os/base" / name);
        Package package;
        package.load("package.yml");
        std::string error;
        testing::internal::CaptureStderr();
        // Only the step's own exceptions become the returned message. A package.yml that fails to
        // load throws out of inSource before the capture starts, and so shows up as a broken test
        // rather than as an expected error.
        try {
            step(builder, package);
        } catch (const std::exception& e) {
            error = e.what();
        }
        return {testing::internal::GetCapturedStderr(), error};
    }

    std::pair<std::string, std::string> build(const std::string& name, const std::unordered_set<std::string>& built = {})
    {
        return inSource(name, [](PackageBuilder& builder, Package& package) { builder.build(package); }, built);
    }

    // Declared before scripts, whose initializer uses it. Members are destroyed in reverse order,
    // so the scratch directory outlives the objects that refer to it.
    ScratchDir dir{"cvbuild-orchestration-"};
    StandInScripts scripts{dir / "share"};
    PkgBuildCli cli{};
};

// The installed version is put into the build database and the requested one into package.yml;
// attempted tells whether the builder should start a build for that pair.
struct SkipCase {
    std::string name;
    std::string installed;
    std::string requested;
    bool attempted;
};

class CvBuildSkip : public CvBuildOrchestration, public testing::WithParamInterface<SkipCase> {};

// The failure is the evidence here: with no shell in build-fs, a build that starts ends in "Build
// failed", while a skipped package returns without error or output.
TEST_P(CvBuildSkip, BuildsOnlyWhatTheBuildDatabaseLacks)
{
    installIntoBuildFs("tool", GetParam().installed);
    source("tool", GetParam().requested);
    const auto [output, error] = build("tool");
    if (GetParam().attempted) {
        EXPECT_EQ(error, "Build failed");
        EXPECT_NE(output.find("building...\n"), std::string::npos);
        EXPECT_NE(output.find("Build report [R2]: package build failed: tool\n"), std::string::npos);
    } else {
        EXPECT_EQ(error, "");
        EXPECT_EQ(output, "") << "a skipped package writes nothing";
    }

    std::vector<fs::path> expected;
    if (GetParam().attempted) {
        expected.push_back(dir / "sources/os/base/tool");
    }
    // The command-line object must reach the same decision on its own. The failed build has not
    // changed the database, so an attempted package is still listed afterwards.
    EXPECT_EQ(cli.packageSourceDirectoriesToBuild(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CvBuildSkip,
                         testing::Values(SkipCase{"SameVersion", "1.0", "1.0", false},
                                         SkipCase{"OlderRequested", "1.10", "1.9", false},
                                         SkipCase{"NewerRequested", "1.9", "1.10", true},
                                         SkipCase{"LetterRunsCompared", "1.0a", "1.0b", true}),
                         RowName());

// A package's os, name and version, and the names it depends on, become directories
// of the sources and the repository: one that could lead elsewhere is refused before
// anything is built or written.
struct PathFieldCase {
    std::string name;
    std::string requested;      // package.yml of the requested package
    std::string dependency;     // package.yml of sources/os/base/lib; none when empty
    // Assigned to the package after loading, so the value reaches build() without having passed
    // through package.yml.
    std::string version;        // replaces the loaded version when not empty
    // The start of the message, up to the colon; the test appends the ending that the cases share.
    std::string message;
};

class CvBuildPathFields : public CvBuildOrchestration, public testing::WithParamInterface<PathFieldCase> {};

TEST_P(CvBuildPathFields, AreRefusedBeforeAnyPathIsBuilt)
{
    const auto& c = GetParam();
    // The directory is called app whatever name package.yml gives, so cases with a name such as
    // ".." still load from an ordinary place and the refusal comes from the field alone.
    writePackageSource(dir / "sources/os/base/app", c.requested, "#!/bin/bash\n");
    if (!c.dependency.empty()) {
        writePackageSource(dir / "sources/os/base/lib", c.dependency, "#!/bin/bash\n");
    }
    const auto [output, error] = inSource("app", [&c](PackageBuilder& builder, Package& package) {
        if (!c.version.empty()) {
            package.version = c.version;
        }
        builder.build(package);
    });
    EXPECT_EQ(error, c.message + ": it must not be empty, \".\" or \"..\", nor contain \"/\"");
    EXPECT_EQ(output, "");
    // The repository and pkg-build do not exist beforehand, so their absence shows that the
    // refusal came before the first write.
    EXPECT_FALSE(fs::exists(dir / "repo"));
    EXPECT_FALSE(fs::exists(dir / "build-fs/pkg-build"));
    EXPECT_FALSE(fs::exists("dist"));
}

// The values would lead out if joined as they are. From sources/os/base, "../../../escape" climbs
// past base, os and sources and ends beside sources; below repo/base/app, the version "1.0/../.."
// ends at repo/base. The last two cases give app a harmless dependency name, lib, and put the bad
// field into lib's own package.yml, so the check has to cover loaded dependencies as well as the
// requested package.
INSTANTIATE_TEST_SUITE_P(
    Cases, CvBuildPathFields,
    testing::Values(
        PathFieldCase{"AbsoluteOs", packageYaml("app", "1.0", {}, "/some/where"), "", "",
                      "Refusing package os '/some/where'"},
        PathFieldCase{"EmptyOs", packageYaml("app", "1.0", {}, ""), "", "", "Refusing package os ''"},
        PathFieldCase{"DotOs", packageYaml("app", "1.0", {}, "."), "", "", "Refusing package os '.'"},
        PathFieldCase{"DotDotName", packageYaml("..", "1.0"), "", "", "Refusing package name '..'"},
        PathFieldCase{"NameWithASlash", packageYaml("x/y", "1.0"), "", "", "Refusing package name 'x/y'"},
        // YAML's "\0" puts a NUL byte into the name, which system calls would end at.
        PathFieldCase{"NameCutShortByANulByte", packageYaml("..\\0x", "1.0"), "", "",
                      "Refusing package name '..\\0x'"},
        PathFieldCase{"VersionWithASlash", packageYaml("app", "1.0"), "", "1.0/../..",
                      "Refusing package version '1.0/../..'"},
        PathFieldCase{"DependencyNameLeadingOut", packageYaml("app", "1.0", {"../../../escape"}), "", "",
                      "Refusing dependency name '../../../escape' of package 'app'"},
        PathFieldCase{"EmptyDependencyName", packageYaml("app", "1.0", {""}), "", "",
                      "Refusing dependency name '' of package 'app'"},
        PathFieldCase{"DependencysOwnNameWithASlash", packageYaml("app", "1.0", {"lib"}),
                      packageYaml("lib/../../x", "1.0"), "", "Refusing package name 'lib/../../x'"},
        PathFieldCase{"DependencysOwnOsDotDot", packageYaml("app", "1.0", {"lib"}), packageYaml("lib", "1.0", {}, ".."),
                      "", "Refusing package os '..'"}),
    RowName());

TEST_F(CvBuildOrchestration, PackageBuiltEarlierInTheRunIsNotBuiltAgain)
{
    // The build database does not hold it; the run's own record of built keys decides.
    source("tool", "1.0");
    // The key joins os, name, version and architecture with slashes. Without it the empty database
    // would make the builder attempt the package, and the error would be "Build failed".
    const auto [output, error] = build("tool", {"base/tool/1.0/x64"});
    EXPECT_EQ(error, "");
    EXPECT_EQ(output, "");
}

TEST_F(CvBuildOrchestration, CleanRemovesOnlyTheLeftoversOfEarlierBuilds)
{
    source("tool", "1.0");
    // Leftovers are planted in both places a build writes to: dist and the archive in the source
    // directory, and pkg-build in the build filesystem. The 0.9 archive differs in its version
    // alone, so removal by a loose name pattern would be noticed.
    const fs::path sourceDir = dir / "sources/os/base/tool";
    writeFile(sourceDir / "dist/files/usr/bin/old", "x");
    writeFile(sourceDir / "tool-1.0-x64.cvpm.tar.bz2", "x");
    writeFile(sourceDir / "tool-0.9-x64.cvpm.tar.bz2", "x");
    writeFile(dir / "build-fs/pkg-build/dist/files/old", "x");
    writeFile(dir / "build-fs/pkg-build/build/src/old", "x");
    PackageBuilder builder(cli.pkgConfig, cli.buildConfig);
    // Held to the end of the test because cleaning works on the current directory. The checks
    // below use absolute paths and do not depend on it.
    const WorkingDirectoryGuard enter(sourceDir);
    Package package;
    package.load("package.yml");
    builder.cleanBuildArtifacts(package);
    builder.cleanBuildArtifacts(package); // nothing left to remove is no error

    EXPECT_FALSE(fs::exists(sourceDir / "dist"));
    EXPECT_FALSE(fs::exists(sourceDir / "tool-1.0-x64.cvpm.tar.bz2"));
    EXPECT_FALSE(fs::exists(dir / "build-fs/pkg-build"));
    EXPECT_TRUE(fs::exists(sourceDir / "tool-0.9-x64.cvpm.tar.bz2")) << "another version's archive stays";
    EXPECT_TRUE(fs::is_regular_file(sourceDir / "package.yml"));
    EXPECT_TRUE(fs::is_regular_file(sourceDir / "build.sh"));
    EXPECT_TRUE(fs::is_directory(sourceDir / "src"));
    // Just pkg-build may go from the build filesystem; its root holds the prepared system and must
    // remain.
    EXPECT_TRUE(fs::is_directory(dir / "build-fs"));
}

// The local archive stays for the install into the build filesystem, which follows.
TEST_F(CvBuildOrchestration, DeployOverwritesTheRepositoryArchiveAndKeepsTheLocalOne)
{
    source("tool", "1.0");
    const fs::path sourceDir = dir / "sources/os/base/tool";
    const std::string archive = "tool-1.0-x64.cvpm.tar.bz2";
    writeFile(sourceDir / archive, "new archive");
    // The repository nests os, name and version above the archive. Old and new contents differ, so
    // the comparison below can tell an overwritten file from an untouched one.
    const fs::path deployed = dir / "repo/base/tool/1.0" / archive;
    writeFile(deployed, "older archive of the same name");
    PackageBuilder builder(cli.pkgConfig, cli.buildConfig);
    const WorkingDirectoryGuard enter(sourceDir);
    Package package;
    package.load("package.yml");
    builder.deployPackageToRepo(package);
    EXPECT_EQ(readFile(deployed), "new archive");
    EXPECT_EQ(readFile(sourceDir / archive), "new archive");
}

// The archive reaches the repository under a hidden name and is renamed into place, so
// a package manager fetching it meanwhile never gets part of one.
enum class Obstacle { None, DirectoryAtTarget, FullRepository };

struct PublishCase {
    std::string name;
    std::string published; // the archive already in the repository; none when empty
    Obstacle obstacle;
    std::size_t size;      // of the new archive
    std::string error;     // start of the message; empty for success
};

class CvBuildPublish : public CvBuildOrchestration, public testing::WithParamInterface<PublishCase> {};

TEST_P(CvBuildPublish, NeverShowsPartOfAnArchive)
{
    const auto& c = GetParam();
    if (c.obstacle == Obstacle::FullRepository && !runningAsRoot()) {
        GTEST_SKIP() << "mounting needs root";
    }
    source("tool", "1.0");
    const fs::path sourceDir = dir / "sources/os/base/tool";
    const std::string archive = "tool-1.0-x64.cvpm.tar.bz2";
    const std::string content(c.size, 'n');
    // The mode 0640 is set on purpose: the published file is later checked for the same bits,
    // which shows that permissions travel with the copy.
    writeFile(sourceDir / archive, content, 0640);
    const fs::path versionDir = dir / "repo/base/tool/1.0";
    fs::create_directories(versionDir);
    // Optional because one case alone needs the mount. It is declared before reader so that reader
    // closes first at the end of the test; an open file on the tmpfs would make the plain unmount
    // fail.
    std::optional<TmpfsMount> full;
    if (c.obstacle == Obstacle::FullRepository) {
        // The default size of 1m holds the 13 bytes of the older archive but not the new one of 2
        // << 20 bytes, which is 2 MiB, so the copy fails partway.
        full.emplace(versionDir);
    }
    if (c.obstacle == Obstacle::DirectoryAtTarget) {
        // A file cannot be renamed over a directory. The copy under the hidden name has succeeded
        // by then, so this case checks that it is removed again when the last step fails.
        writeFile(versionDir / archive / "inside", "x");
    }
    // A reader that opened the published archive before keeps reading all of it.
    std::ifstream reader;
    if (!c.published.empty()) {
        writeFile(versionDir / archive, c.published);
        // Opened before publishing and read afterwards. A rename gives the name to a new file
        // while this stream keeps the old one; writing into the old file in place would change
        // what is read here.
        reader.open(versionDir / archive, std::ios::binary);
    }

    const std::string error =
        inSource("tool", [](PackageBuilder& builder, Package& package) { builder.deployPackageToRepo(package); }).second;

    // Holds for success and failure alike: no temporary name, recognisable by its leading dot, may
    // remain beside the archive.
    for (const auto& entry : fs::directory_iterator(versionDir)) {
        EXPECT_NE(entry.path().filename().native().front(), '.') << "left behind: " << entry.path();
    }
    if (!c.published.empty()) {
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), c.published);
    }
    if (c.error.empty()) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(readFile(versionDir / archive), content);
        EXPECT_EQ(fs::status(versionDir / archive).permissions(), static_cast<fs::perms>(0640));
        EXPECT_EQ(readFile(sourceDir / archive), content) << "kept for the install";
    } else {
        // Searching backwards from position 0 tests whether the message starts with the expected
        // text. The remainder is left to the failure output, since it varies with the scratch
        // path.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(readFile(sourceDir / archive), content) << "the local archive stays";
        if (c.obstacle == Obstacle::DirectoryAtTarget) {
            EXPECT_EQ(readFile(versionDir / archive / "inside"), "x");
        } else if (!c.published.empty()) {
            EXPECT_EQ(readFile(versionDir / archive), c.published);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CvBuildPublish,
    testing::Values(PublishCase{"FirstArchiveOfAVersion", "", Obstacle::None, 1000, ""},
                    PublishCase{"ReplacesThePublishedArchiveAtOnce", "older archive", Obstacle::None, 300000, ""},
                    PublishCase{"DirectoryInTheWay", "", Obstacle::DirectoryAtTarget, 1000, "filesystem error: cannot rename"},
                    PublishCase{"RepositoryFull", "older archive", Obstacle::FullRepository, 2 << 20,
                                "filesystem error: cannot copy file"}),
    RowName());

// The install into the build filesystem takes the build database's run lock, so a
// build never writes into a build filesystem that another run is installing into.
TEST_F(CvBuildOrchestration, InstallIntoABuildDatabaseLockedByAnotherProcessFails)
{
    source("tool", "1.0");
    const fs::path sourceDir = dir / "sources/os/base/tool";
    writeFile(dir / "staging/package.yml", packageYaml("tool", "1.0"));
    writeFile(dir / "staging/files/usr/share/tool/data", "data");
    packDirectory(dir / "staging", sourceDir / "tool-1.0-x64.cvpm.tar.bz2");
    // The lock file is the database path inside the build filesystem with ".lock" added. Nothing
    // has been installed yet, so its directory has to be made before flock can open it.
    const fs::path lock = dir / "build-fs/var/lib/cvpm/packages.db.lock";
    fs::create_directories(lock.parent_path());
    ProcessOptions holderOptions;
    // flock runs the command once it has the lock and keeps the lock while the command lives.
    // Waiting for "locked" therefore fixes the order; without it the install could take the lock
    // first and succeed.
    holderOptions.argv = {"flock", lock.string(), "-c", "echo locked; exec sleep 600"};
    holderOptions.mergeOutput = true;
    Process holder(holderOptions);
    ASSERT_TRUE(holder.waitForOutput("locked\n")) << holder.out();

    const auto [output, error] = inSource(
        "tool", [](PackageBuilder& builder, Package& package) { builder.installPackageIntoBuildFs(package); });
    EXPECT_TRUE(contains(error, "holds the package database lock")) << error << "\n" << output;
    // The lock must be refused before files are unpacked, so not even the package's own directory
    // may appear.
    EXPECT_FALSE(fs::exists(dir / "build-fs/usr/share/tool")) << output;
    EXPECT_TRUE(fs::exists(sourceDir / "tool-1.0-x64.cvpm.tar.bz2"));
}

TEST_F(CvBuildOrchestration, SkippedDependencyIsNotWalkedFurther)
{
    installIntoBuildFs("lib", "1.0");
    // Were the skipped lib walked, its missing dependency would end the run with E2.
    source("lib", "1.0", {"ghost"});
    source("app", "1.0", {"lib"});
    const auto [output, error] = build("app");
    EXPECT_EQ(error, "Build failed");
    // The "pwd1" line names the directory being built, which proves that app was reached after its
    // dependency had been dealt with. The search for lib's path that follows shows that lib itself
    // was not entered.
    EXPECT_NE(output.find("pwd1 : " + (dir / "sources/os/base/app").string() + "\n"), std::string::npos);
    EXPECT_EQ(output.find("sources/os/base/lib\n"), std::string::npos) << output;
}

TEST_F(CvBuildOrchestration, NothingBuiltLeavesNoDatabaseBehind)
{
    source("fresh", "1.0", {"absent-dependency"});
    const auto [output, error] = build("fresh");
    // The missing dependency is found while the build order is worked out, before a build starts.
    // By then the builder has asked a database that does not exist yet, and the last check makes
    // sure that asking did not create it.
    EXPECT_EQ(error, "E2: dependency source directory does not exist for 'absent-dependency' at '" +
                         (dir / "sources/os/base/absent-dependency").string() + "'");
    EXPECT_EQ(output, "") << "no report line for an ordering failure";
    EXPECT_FALSE(fs::exists(dir / "build-fs/var/lib/cvpm/packages.db"));
}

TEST_F(CvBuildOrchestration, BuildAllRestoresTheWorkingDirectoryAfterAFailure)
{
    source("first", "1.0");
    source("second", "1.0");
    const fs::path before = fs::current_path();
    PackageBuilder builder(cli.pkgConfig, cli.buildConfig);
    testing::internal::CaptureStderr();
    // buildAllBody moves into source directories as it goes, so leaving by an exception must still
    // bring the process back. Later tests in the same program would otherwise start in a directory
    // that is gone.
    EXPECT_THROW(cli.buildAllBody(builder), std::runtime_error);
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fs::current_path(), before);
    // The report counts both packages before the first one starts, so it says 2 although the run
    // stops after first.
    EXPECT_EQ(output.rfind("Build report [R1]: 2 package(s) will be built\nStart in 5 seconds\nbuilding...\n", 0), 0u)
        << output;
    EXPECT_NE(output.find("Build report [R2]: package build failed: first\n"), std::string::npos);
    EXPECT_EQ(output.find("os/base/second"), std::string::npos) << "the run ends at the first failure";
}

} // namespace
