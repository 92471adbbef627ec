/*
 * Stages and packs sample packages, writes the configuration, starts cvpm and turns the ended
 * process into an exit code and its two outputs. publish only chooses the path and leaves the
 * packing to packArchive. runCvpm chains cvpmProcessOptions, runProcess and cvpmRunOf; a test that
 * drives the process itself uses the first and last of these on its own. No state is kept between
 * calls.
 */
#include "tests/cvpm/cvpmTestSupport.h"

#include "tests/common/testSupport.h"

#include <stdexcept>

namespace fs = std::filesystem;

namespace Corvane::Test::Cvpm {

void packArchive(const SamplePackage& sample, const fs::path& archive)
{
    ScratchDir staging("cvpm-pack-");
    writeFile(staging / "package.yml", packageYaml(sample.name, sample.version, sample.depends, sample.os));
    // Made even when the sample has no files, so the staged tree has this directory in either
    // case.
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

ProcessOptions cvpmProcessOptions(const std::vector<std::string>& args, const CvpmOptions& options)
{
    ProcessOptions process;
    process.argv.push_back(CVPM_BINARY);
    process.argv.insert(process.argv.end(), args.begin(), args.end());
    process.workingDir = options.workingDir;
    // Done before the caller's variables, so a CVPM_CONFIG given in options.environment wins over
    // the removal.
    if (options.unsetConfigVariable) {
        process.environment["CVPM_CONFIG"] = std::nullopt;
    }
    for (const auto& [name, value] : options.environment) {
        process.environment[name] = value;
    }
    process.input = options.input;
    process.keepInputOpen = options.keepInputOpen;
    process.prepare = options.prepare;
    return process;
}

CvpmRun cvpmRunOf(const ProcessResult& result)
{
    CvpmRun run;
    // A run that neither exited nor got a signal keeps the exit code -1. Signal 9 gives 137.
    if (result.exited()) {
        run.exitCode = result.exitCode;
    } else if (result.signal != 0) {
        run.signal = result.signal;
        run.exitCode = 128 + result.signal;
    }
    run.out = result.out;
    run.err = result.err;
    if (result.timedOut) {
        // Appended last, so a check that the error output ends with successLine fails for a run
        // that was killed.
        run.err += "\n[the run did not end in time and was killed]\n";
    }
    return run;
}

CvpmRun runCvpm(const std::vector<std::string>& args, const CvpmOptions& options)
{
    return cvpmRunOf(runProcess(cvpmProcessOptions(args, options)));
}

fs::path operationLogPath(const std::string& err)
{
    const std::string prefix = "Operation log: \"";
    const std::string firstLine = err.substr(0, err.find('\n'));
    // The size check catches a line that is the prefix alone, whose opening quote would otherwise
    // pass for the closing one.
    if (!firstLine.starts_with(prefix) || firstLine.size() <= prefix.size() || firstLine.back() != '"') {
        return {};
    }
    std::string path;
    for (std::size_t i = prefix.size(); i + 1 < firstLine.size(); ++i) {
        // The backslash is dropped and the next character taken as it is. The bound keeps the
        // closing quote from being taken as that character.
        if (firstLine[i] == '\\' && i + 2 < firstLine.size()) {
            ++i;
        }
        path += firstLine[i];
    }
    return path;
}

std::string dataDir()
{
    return CVPM_TEST_DATA_DIR;
}

} // namespace Corvane::Test::Cvpm
