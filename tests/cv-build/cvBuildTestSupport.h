#pragma once

#include "tests/common/testSupport.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Helpers of the cv-build tests: a configuration directory with both files, stand-in
// build-filesystem scripts that record their calls, a chroot template made from the
// host's programs, mounts, and runs of the cv-build program.
namespace Corvane::Test::CvBuild {

namespace fs = std::filesystem;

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

// A tmpfs mounted for the lifetime of the object.
class TmpfsMount {
public:
    explicit TmpfsMount(const fs::path& target);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

private:
    fs::path target;
};

struct ProgramRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs cv-build in `workingDir` with the given arguments (each one shell word), an
// empty CVPM_CONFIG and the given extra environment ("NAME=value" words).
ProgramRun runCvBuild(const fs::path& workingDir, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment = {});

// Assembles a chroot template from the host's bash, coreutils, sed and grep.
void makeTemplate(const fs::path& templateDir);

// Writes a package source directory: package.yml, build.sh (mode 0755) and src files.
void writePackageSource(const fs::path& directory, const std::string& packageYml, const std::string& buildSh,
                        const std::map<std::string, std::string>& srcFiles = {});

// Member names of a bzip2-compressed tar archive, as tar lists them.
std::vector<std::string> archiveMembers(const fs::path& archive);

} // namespace Corvane::Test::CvBuild
