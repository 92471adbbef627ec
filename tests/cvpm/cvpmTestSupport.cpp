#include "tests/cvpm/cvpmTestSupport.h"

#include "tests/common/testSupport.h"

#include <stdexcept>

namespace fs = std::filesystem;

namespace Corvane::Test::Cvpm {

void packArchive(const SamplePackage& sample, const fs::path& archive)
{
    ScratchDir staging("cvpm-pack-");
    writeFile(staging / "package.yml", packageYaml(sample.name, sample.version, sample.depends, sample.os));
    fs::create_directories(staging / "files");
    for (const auto& [path, content] : sample.files) {
        writeFile(staging / "files" / path, content);
    }
    packDirectory(staging.path(), archive);
}

fs::path publish(const fs::path& repoRoot, const SamplePackage& sample)
{
    const fs::path archive = repoRoot / sample.os / sample.name / sample.version /
                             (sample.name + "-" + sample.version + "-x64.cvpm.tar.bz2");
    packArchive(sample, archive);
    return archive;
}

void writePkgYml(const fs::path& configDir, const std::string& database, const std::string& repoUrl,
                 const std::string& cachePath)
{
    writeFile(configDir / "pkg.yml", "database: " + quote(database) + "\nshareDir: " +
                                         quote(CORVANE_TEST_SHARE_DIR) + "\npkgRepoUrl: " + quote(repoUrl) +
                                         "\npkgRepoCachePath: " + quote(cachePath) + "\n");
}

CvpmRun runCvpm(const std::vector<std::string>& args, const CvpmOptions& options)
{
    ScratchDir io("cvpm-run-");
    writeFile(io / "in", options.input);
    // A subshell, so that the runner's own redirection of standard error cannot mix
    // the two streams.
    std::string line = "(";
    if (!options.workingDir.empty()) {
        line += "cd " + quote(options.workingDir.string()) + " && ";
    }
    line += "env";
    if (options.unsetConfigVariable && !options.environment.contains("CVPM_CONFIG")) {
        line += " -u CVPM_CONFIG";
    }
    for (const auto& [name, value] : options.environment) {
        line += " " + quote(name + "=" + value);
    }
    line += " " + quote(CVPM_BINARY);
    for (const auto& word : args) {
        line += " " + quote(word);
    }
    line += " <" + quote((io / "in").string()) + " >" + quote((io / "out").string()) + " 2>" +
            quote((io / "err").string()) + ")";
    const CommandResult result = runCommand(line);
    CvpmRun run;
    run.exitCode = result.exitCode;
    run.out = readFile(io / "out");
    run.err = readFile(io / "err");
    if (!result.output.empty()) {
        run.err = result.output + run.err;
    }
    return run;
}

std::string dataDir()
{
    return CVPM_TEST_DATA_DIR;
}

} // namespace Corvane::Test::Cvpm
