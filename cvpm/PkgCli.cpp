#include "cvpm/PkgCli.h"

#include "core/PackageManager.h"
#include "core/archive.h"
#include "core/fileDescriptor.h"
#include "core/interruption.h"
#include "core/shell.h"
#include "core/standardStreams.h"
#include "core/tempDir.h"
#include "cvpm/OperationLog.h"
#include "cvpm/PackageFetcher.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace Corvane::Linux {

namespace {

// A path as one line of the log: in double quotes, backslashes and quotes escaped.
std::string quotedPath(const fs::path& path)
{
    std::string text = "\"";
    for (char c : path.string()) {
        if (c == '\\' || c == '"') {
            text += '\\';
        }
        text += c;
    }
    text += '"';
    return text;
}

// Reads one line from standard input, up to its newline or the end of input; nullopt
// when nothing could be read, or when a signal arrived first. The signal handlers
// restart reads, so the wait is a poll that also watches for the signal.
std::optional<std::string> readAnswerLine()
{
    std::string line;
    bool readAny = false;
    for (;;) {
        if (Interruption::requested()) {
            return std::nullopt;
        }
        pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {Interruption::descriptor(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (waits[1].revents != 0) {
            return std::nullopt;
        }
        if (waits[0].revents == 0) {
            continue;
        }
        // One byte at a time, so that nothing after the answer's newline is consumed.
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        readAny = true;
        if (c == '\n') {
            return line;
        }
        line += c;
    }
    if (!readAny) {
        return std::nullopt;
    }
    return line;
}

// Reads the answer to a question already written; only "y" and "yes" in any case agree.
// The end of input and a signal decline.
bool readConfirmation()
{
    std::optional<std::string> line = readAnswerLine();
    if (!line) {
        return false;
    }
    std::string& answer = *line;
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return answer == "y" || answer == "yes";
}

bool confirm(const std::vector<std::string>& names, const char* listIntro, const char* verb)
{
    if (names.size() <= 1) {
        return true;
    }
    std::string others;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        if (i != 0) {
            others += ", ";
        }
        others += names[i];
    }
    std::cerr << listIntro << names.size() - 1 << " packages: " << others << '\n' << std::flush;
    std::cerr << "Are you sure you want to " << verb << ' ' << names.size() << " packages? [y/N] " << std::flush;
    return readConfirmation();
}

} // namespace

int PkgCli::run(int argc, const char* const* argv)
{
    try {
        parseArgs(argc, argv);
        if (arguments.help) {
            printHelp();
            return 0;
        }
        pkgConfig.loadConfig(resolveConfigPath());
        return dispatch();
    } catch (const std::exception& error) {
        // A standard error that went away makes the report fail quietly instead of
        // ending the process before it returns its status.
        const SignalDisposition quietPipe(SIGPIPE);
        std::cerr << "Error: " << error.what() << '\n' << std::flush;
        std::cerr << "Use --help for help." << '\n' << std::flush;
        return 1;
    }
}

int PkgCli::dispatch()
{
    PackageManager packageManager(pkgConfig, arguments.initDatabase);
    if (!arguments.prefix.empty()) {
        packageManager.setInstallPrefix(arguments.prefix);
    }
    if (arguments.operation == PkgOperation::List) {
        // Only a list that re-creates the database changes it, and must not do so under
        // a run that holds the lock.
        if (arguments.initDatabase) {
            packageManager.lockDatabase();
        }
        listInstalledPackages(packageManager);
        return 0;
    }

    // From here a signal no longer ends the process: the run stops at its next safe
    // point and rolls back the package it was installing.
    const InterruptGuard interruptGuard;
    // A run that loses the race for the database fails here, before it has a log or
    // has touched anything.
    packageManager.lockDatabase();
    OperationLog log(operationLogDirectory(pkgConfig.database, arguments.prefix),
                     operationLogRoot(pkgConfig.database, arguments.prefix));
    int result = 0;
    try {
        std::cerr << "Operation log: " << quotedPath(log.path()) << '\n';
        result = arguments.operation == PkgOperation::Install ? install(packageManager) : uninstall(packageManager);
        log.check();
        std::cerr << (result == 0 ? "SUCCESS: operation completed." : "CANCELLED: no packages installed or removed.")
                  << '\n';
        log.check();
    } catch (const std::exception& error) {
        std::cerr << "FAILED: " << error.what() << '\n';
        std::cerr << "Earlier completed packages may remain installed; check this log before retrying." << '\n';
        throw;
    }
    return result;
}

fs::path PkgCli::operationLogDirectory(const std::string& database, const std::string& prefix)
{
    fs::path directory = database;
    if (!prefix.empty() && directory.has_root_directory()) {
        directory = fs::absolute(prefix) / directory.relative_path();
    }
    return directory.string() + ".logs";
}

std::optional<fs::path> PkgCli::operationLogRoot(const std::string& database, const std::string& prefix)
{
    if (prefix.empty() || !fs::path(database).has_root_directory()) {
        return std::nullopt;
    }
    return fs::absolute(prefix);
}

std::string PkgCli::resolveConfigPath() const
{
    if (!arguments.configDir.empty()) {
        return arguments.configDir;
    }
    const char* fromEnvironment = std::getenv("CVPM_CONFIG");
    if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
        return fromEnvironment;
    }
    return "/etc/cvpm";
}

void PkgCli::listInstalledPackages(const PackageManager& packageManager) const
{
    for (const auto& name : packageManager.installedPackages()) {
        std::cout << name << '\n';
    }
    flushStandardOutput();
}

void PkgCli::parseArgs(int argc, const char* const* argv)
{
    arguments = PkgArguments::parse(argc, argv);
}

bool PkgCli::helpRequested() const
{
    return arguments.help;
}

void PkgCli::printHelp()
{
    std::cout << PkgArguments::usageText;
    flushStandardOutput();
}

void PkgCli::loadConfig()
{
    pkgConfig.loadConfig(resolveConfigPath());
}

void PkgCli::configurePackageManager(PackageManager& packageManager) const
{
    if (!arguments.prefix.empty()) {
        packageManager.setInstallPrefix(arguments.prefix);
    }
}

int PkgCli::install(PackageManager& packageManager)
{
    const PackageFetcher fetcher(pkgConfig);
    std::cerr << "Resolving requested package and dependencies..." << '\n';
    const PackageTopologicalSorterTarget requested = requestedPackage(fetcher);
    const auto targets = packagesToInstall(requested, packageManager, fetcher);
    if (!confirmDependencyInstall(targets)) {
        return 2;
    }
    installPackageSet(targets, packageManager, requested.path);
    return 0;
}

int PkgCli::uninstall(PackageManager& packageManager)
{
    const auto names = packageManager.packagesToUninstall(arguments.package);
    if (!confirmDependencyDelete(names)) {
        return 2;
    }
    packageManager.uninstall(arguments.package);
    return 0;
}

PackageTopologicalSorterTarget PkgCli::requestedPackage(const PackageFetcher& fetcher) const
{
    if (arguments.file) {
        // A local archive is taken as it describes itself, and never removed.
        const fs::path archive = fs::absolute(arguments.package);
        return {loadPackageFromArchive(archive), archive.string()};
    }
    return fetchedPackage(fetcher, arguments.package);
}

namespace {

// The archive's package.yml is missing, invalid or not a regular file: the archive can
// be used on no machine.
class UnusableArchive : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// tar failed to unpack the archive. Its data, or this machine (a full disk, a missing
// program), may be at fault.
class ExtractionFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

ShellConfig inspectionShellConfig()
{
    return ShellConfig::make("/bin/bash", false, true, false);
}

// Whether tar or its decompressor rejects the archive's data. tar unpacks it to its
// standard output, which goes nowhere: member names are judged as when unpacking, but
// neither the temporary directory nor the free space plays a part. A program that is
// missing, an archive that cannot be opened and a check that fails itself show
// nothing about the data.
bool rejectedByTar(const fs::path& archive)
{
    if (!FileDescriptor(::open(archive.c_str(), O_RDONLY | O_CLOEXEC))) {
        return false;
    }
    // tar unpacks bzip2 data with bzip2, or with lbzip2 when there is no bzip2; a
    // missing program exits 127, as the shell does when tar is missing.
    const std::string command = "{ command -v bzip2 || command -v lbzip2; } >/dev/null || exit 127; tar -xOf " +
                                shellQuote(archive.native()) + " >/dev/null";
    try {
        const int exitCode = Shell::run(command, inspectionShellConfig()).exitCode;
        return exitCode != 0 && exitCode != 126 && exitCode != 127;
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

PackageTopologicalSorterTarget PkgCli::fetchedPackage(const PackageFetcher& fetcher, const std::string& name) const
{
    const PackageFetcher::FetchedArchive fetched = fetcher.fetchArchive(name);
    // Left in the cache, an archive that cannot be used would fail every later run. One
    // that only this machine could not read stays: it may be the only copy.
    const auto dropFromCache = [&fetched] {
        std::error_code ec;
        if (!Interruption::requested() && fs::remove(fetched.path, ec)) {
            std::cerr << "Removed the cached archive '" << fetched.path.string() << "': it could not be used\n";
        }
    };
    Package package;
    try {
        package = loadPackageFromArchive(fetched.path);
    } catch (const UnusableArchive&) {
        dropFromCache();
        throw;
    } catch (const ExtractionFailed&) {
        if (rejectedByTar(fetched.path)) {
            dropFromCache();
        }
        throw;
    }
    // An archive must be the package its place in the repository names: another name
    // would replace that package's files, and the requested one would never be recorded.
    const bool otherOs = !fetched.os.empty() && package.os != fetched.os;
    if (package.name != fetched.name || package.version != fetched.version || otherOs) {
        std::string described = package.name + ' ' + package.version;
        std::string placed = fetched.name + ' ' + fetched.version;
        if (otherOs) {
            described += " for " + package.os;
            placed += " for " + fetched.os;
        }
        dropFromCache();
        throw std::runtime_error(
            fmt::format("Package archive '{}' describes {}, not {}", fetched.url, described, placed));
    }
    return {std::move(package), fetched.path.string()};
}

std::vector<PackageTopologicalSorterTarget> PkgCli::packagesToInstall(const PackageTopologicalSorterTarget& requested,
                                                                      const PackageManager& packageManager,
                                                                      const PackageFetcher& fetcher) const
{
    PackageTopologicalSorterConfig config;
    config.skipPackage = [&packageManager](const Package& package, bool isRoot) {
        return !isRoot && packageManager.isInstall(package.name);
    };
    config.resolveDependency = [this, &fetcher, &packageManager](const PackageTopologicalSorterTarget&,
                                                                 const std::string& name) {
        // An installed dependency satisfies the package whatever its version, and the walk
        // stops there: its record is enough, so the repository is not asked for it.
        if (const std::optional<std::string> version = packageManager.installedVersion(name)) {
            std::cerr << "Resolving " << name << "...\n";
            Package installed;
            installed.name = name;
            installed.version = *version;
            return PackageTopologicalSorterTarget{std::move(installed), {}};
        }
        return fetchedPackage(fetcher, name);
    };
    const PackageTopologicalSorter sorter(std::move(config));
    return sorter.sort(requested.package, requested.path);
}

Package PkgCli::loadPackageFromArchive(const fs::path& archive) const
{
    const TempDir inspection("cvpm-cli-");
    const fs::path absolute = fs::absolute(archive);
    const ShellResult result =
        Shell::run(archiveExtractionCommand(absolute, inspection.path), inspectionShellConfig());
    if (result.exitCode != 0) {
        // tar's output stays off the terminal; its first complaint is the reason.
        std::string message = fmt::format("Failed to inspect package '{}'", absolute.string());
        if (!result.firstErrorLine.empty()) {
            message += ": " + result.firstErrorLine;
        }
        throw ExtractionFailed(message);
    }

    Package package;
    try {
        package.load((inspection.path / "package.yml").string());
    } catch (const std::system_error&) {
        // A read that failed on this machine says nothing about the archive.
        throw;
    } catch (const std::exception& error) {
        throw UnusableArchive(error.what());
    }
    return package;
}

bool PkgCli::confirmDependencyInstall(const std::vector<PackageTopologicalSorterTarget>& targets) const
{
    std::vector<std::string> names;
    for (const auto& target : targets) {
        names.push_back(target.package.name);
    }
    return confirm(names, "This package requires ", "install");
}

bool PkgCli::confirmDependencyDelete(const std::vector<std::string>& names) const
{
    return confirm(names, "This package is required by ", "delete");
}

void PkgCli::installPackageSet(const std::vector<PackageTopologicalSorterTarget>& targets,
                               PackageManager& packageManager, const fs::path& requestedArchive) const
{
    const size_t total = targets.size();
    for (size_t i = 0; i < total; ++i) {
        Interruption::throwIfRequested();
        const auto& target = targets[i];
        std::cerr << '[' << i + 1 << '/' << total << "] Installing " << target.package.name << ' '
                  << target.package.version << '\n';
        const bool reinstall = arguments.reinstall && fs::path(target.path) == requestedArchive;
        packageManager.install(target.path, reinstall);
    }
}

} // namespace Corvane::Linux
