#pragma once

#include "tests/common/process.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Repositories, configurations and runs of the cvpm program for the cvpm tests.
namespace Corvane::Test::Cvpm {

// Lines of cvpm's standard error that the tests look for.
inline const std::string successLine = "SUCCESS: operation completed.\n";
inline const std::string cancelledLine = "CANCELLED: no packages installed or removed.\n";
inline const std::string laterLine =
    "Earlier completed packages may remain installed; check this log before retrying.\n";
inline const std::string helpLine = "Use --help for help.\n";

// Files of a package's "files" tree: relative path to content.
using FileTree = std::map<std::string, std::string>;

struct SamplePackage {
    std::string name;
    std::string version;
    std::vector<std::string> depends;
    FileTree files;
    std::string os = "linux";
};

// Packs an archive of the package as the builder writes it.
void packArchive(const SamplePackage& sample, const std::filesystem::path& archive);

// Packs the package into `repoRoot`/os/name/version/<name>-<version>-x64.cvpm.tar.bz2
// and returns the archive's path.
std::filesystem::path publish(const std::filesystem::path& repoRoot, const SamplePackage& sample);

// Writes "<configDir>/pkg.yml"; shareDir is the project's share directory.
void writePkgYml(const std::filesystem::path& configDir, const std::string& database, const std::string& repoUrl,
                 const std::string& cachePath);

struct CvpmRun {
    int exitCode = -1; // 128 plus the signal's number when a signal ended it
    int signal = 0;    // the signal that ended it, 0 when it exited
    std::string out;
    std::string err;
};

struct CvpmOptions {
    std::string input;                 // standard input; the end of input follows it
    bool keepInputOpen = false;        // no end of input until the test closes it
    std::filesystem::path workingDir;  // empty: the test's own
    std::map<std::string, std::string> environment; // set for the run; an empty value sets it empty
    bool unsetConfigVariable = true;   // CVPM_CONFIG is removed unless set above
    std::function<bool()> prepare;     // runs in the child just before exec
};

// What starts the cvpm program with the words after its name, for a Process that the
// test drives itself (signals, input, moments).
ProcessOptions cvpmProcessOptions(const std::vector<std::string>& args, const CvpmOptions& options = {});

// The end of a cvpm started through cvpmProcessOptions.
CvpmRun cvpmRunOf(const ProcessResult& result);

// Runs the cvpm program with the words after its name and waits for its end.
CvpmRun runCvpm(const std::vector<std::string>& args, const CvpmOptions& options = {});

// The log file that the first line of a run's standard error names ("Operation log: "
// and the quoted path); empty when that line is missing.
std::filesystem::path operationLogPath(const std::string& err);

std::string dataDir();

} // namespace Corvane::Test::Cvpm
