#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Repositories, configurations and runs of the cvpm program for the cvpm tests.
namespace Corvane::Test::Cvpm {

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
    int exitCode = -1;
    std::string out;
    std::string err;
};

struct CvpmOptions {
    std::string input;                 // standard input; the end of input follows it
    std::filesystem::path workingDir;  // empty: the test's own
    std::map<std::string, std::string> environment; // set for the run; an empty value sets it empty
    bool unsetConfigVariable = true;   // CVPM_CONFIG is removed unless set above
};

// Runs the cvpm program with the words after its name.
CvpmRun runCvpm(const std::vector<std::string>& args, const CvpmOptions& options = {});

std::string dataDir();

} // namespace Corvane::Test::Cvpm
