#pragma once

#include "core/PackageManager.h"
#include "core/workingDirectory.h"
#include "cv-build/PkgBuildCli.h"
#include "cv-build/packageBuilder.h"
#include "tests/common/process.h"
#include "tests/common/testSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Helpers of the cv-build tests: a configuration directory with both files, stand-in
// build-filesystem scripts that record their calls, a chroot template made from the
// host's programs, mounts, and runs of the cv-build program.
namespace Corvane::Test::CvBuild {

namespace fs = std::filesystem;

using Corvane::WorkingDirectoryGuard;
using Corvane::Linux::BuildConfig;
using Corvane::Linux::Package;
using Corvane::Linux::PackageBuilder;
using Corvane::Linux::PackageManager;
using Corvane::Linux::PkgBuildCli;
using Corvane::Linux::PkgConfig;

// A table row is named by its `name` in test names and messages:
// INSTANTIATE_TEST_SUITE_P(Cases, Suite, testing::Values(...), RowName()), and a
// `using Corvane::Test::CvBuild::PrintTo;` beside the row type.
struct RowName {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row>& row) const
    {
        return row.param.name;
    }
};

template <typename Row>
    requires requires(const Row& row) { row.name; }
void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

using Corvane::Test::contains;

// Parses a command line into the object the way main hands it over (the program name
// first).
template <typename Cli>
void parseCommandLine(Cli& cli, std::vector<std::string> words)
{
    words.insert(words.begin(), "cv-build");
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    cli.parseArgs(static_cast<int>(words.size()), argv.data());
}

// Writes "pkg.yml" and "build.yml" into a configuration directory.
struct ConfigFiles {
    std::string database = "unused.db";
    std::string shareDir;
    std::string templatePath;
    std::string workDir;
    std::string packageSources;
    std::string packageRepo;
    std::string pkgDatabasePath = "/var/lib/cvpm/packages.db";

    void write(const fs::path& configDir) const;

    // The paths of a build below `dir`: template, build filesystem ("build-fs" unless
    // told), package sources and repository.
    static ConfigFiles below(const fs::path& dir, const fs::path& shareDir, const std::string& workDir = "build-fs");
};

// A share directory whose cv-build/bin holds scripts that append their name and each
// argument in brackets to a log, one line per call. A script whose failure code is set
// exits with it after logging; a delegated one then runs the real script of the
// project's share directory.
class StandInScripts {
public:
    explicit StandInScripts(const fs::path& shareDir);

    void failWith(const std::string& script, int exitCode) const;
    void delegate(const std::string& script) const;
    // The script, once it has logged its call, writes its pid to heldFile(script) and
    // waits until release(script) (a minute at most); then it writes
    // finishedFile(script).
    void hold(const std::string& script) const;
    void release(const std::string& script) const;
    fs::path heldFile(const std::string& script) const;
    fs::path finishedFile(const std::string& script) const;
    std::vector<std::string> calls() const;
    void clearCalls() const;

    const fs::path shareDir;
    const fs::path logFile;
};

// The real scripts of the project.
fs::path projectShareDir();
fs::path projectScript(const std::string& script);

// Mount points strictly below a directory (its canonical form), in mountinfo's escaped
// form.
std::vector<std::string> mountsBelow(const fs::path& directory);

// Detaches every mount below a directory, deepest first, so that a failed test never
// leaves a bound /dev behind for the scratch directory's removal to walk into.
void detachMountsBelow(const fs::path& directory);

// A tmpfs of `size` (as mount's size option reads it) mounted for the lifetime of the
// object.
class TmpfsMount {
public:
    explicit TmpfsMount(const fs::path& target, const std::string& size = "1m");
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

private:
    fs::path target;
};

// cv-build started in `workingDir` with the given arguments, an empty CVPM_CONFIG and the
// given extra environment.
ProcessOptions cvBuildOptions(const fs::path& workingDir, const std::vector<std::string>& arguments,
                              const std::map<std::string, std::string>& environment = {});

// Runs cv-build that way to its end.
ProcessResult runCvBuild(const fs::path& workingDir, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment = {});

// Processes whose root directory or working directory is `directory` or below it (a
// build.sh left running in a chroot there).
std::vector<pid_t> processesInside(const fs::path& directory);

// Assembles a chroot template from the host's bash, coreutils, sed and grep.
void makeTemplate(const fs::path& templateDir);

// Writes a package source directory: package.yml, build.sh (mode 0755) and src files.
void writePackageSource(const fs::path& directory, const std::string& packageYml, const std::string& buildSh,
                        const std::map<std::string, std::string>& srcFiles = {});

// Member names of a bzip2-compressed tar archive, as tar lists them.
std::vector<std::string> archiveMembers(const fs::path& archive);

// Real builds below a scratch directory: a chroot template of the host's programs, the
// configuration, package sources and repository beside it, the project's scripts.
// Skipped without root; what a failed test leaves running or mounted there is stopped
// and detached.
class ChrootBuildTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    fs::path configDir() const { return dir / "config"; }
    fs::path workDir() const { return files.workDir; }
    fs::path sources(const std::string& relative) const { return dir / "sources" / relative; }
    fs::path repoArchive(const std::string& os, const std::string& name, const std::string& version) const
    {
        return dir / "repo" / os / name / version / (name + "-" + version + "-x64.cvpm.tar.bz2");
    }

    // The build filesystem's package database, as the builder reads it.
    std::optional<std::string> builtVersion(const std::string& name) const;

    ScratchDir dir{"cvbuild-chroot-"};
    ConfigFiles files;
};

} // namespace Corvane::Test::CvBuild
