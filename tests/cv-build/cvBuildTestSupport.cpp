/*
 * Prepares the surroundings of a cv-build run and reads back what the run left behind.
 * Configuration, package sources and script controls are plain files: a test writes them first,
 * starts the program through runCvBuild or cvBuildOptions, then looks at the call log, the archive
 * members or the mount table. StandInScripts talks to its generated scripts through marker files
 * in the share directory, so it can steer a script running in another process. ChrootBuildTest
 * combines the pieces for real builds, and its teardown kills remaining processes before it
 * detaches mounts.
 */
#include "tests/cv-build/cvBuildTestSupport.h"

#include "cv-build/packageBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <sys/mount.h>

namespace Corvane::Test::CvBuild {

void ConfigFiles::write(const fs::path& configDir) const
{
    // Gives a single-quoted YAML scalar, in which a quote is the one character that needs
    // escaping, by doubling: it's becomes 'it''s'. Paths with colons, hashes or backslashes
    // therefore pass through unchanged.
    auto yamlText = [](const std::string& text) {
        std::string quoted = "'";
        for (const char c : text) {
            quoted += c == '\'' ? std::string("''") : std::string(1, c);
        }
        return quoted + "'";
    };
    writeFile(configDir / "pkg.yml", "database: " + yamlText(database) + "\nshareDir: " + yamlText(shareDir) +
                                         "\npkgRepoUrl: http://127.0.0.1:9/\npkgRepoCachePath: cache\n");
    writeFile(configDir / "build.yml", "buildFs:\n  template: " + yamlText(templatePath) +
                                           "\n  workDir: " + yamlText(workDir) + "\npackageSources: " +
                                           yamlText(packageSources) + "\npackageRepo: " + yamlText(packageRepo) +
                                           "\npkgDatabasePath: " + yamlText(pkgDatabasePath) + "\n");
}

// The database and pkgDatabasePath keep their defaults, and shareDir is used as given rather than
// placed below dir. workDir is joined with the path operator, so an absolute one replaces dir
// altogether.
ConfigFiles ConfigFiles::below(const fs::path& dir, const fs::path& shareDir, const std::string& workDir)
{
    ConfigFiles files;
    files.shareDir = shareDir.string();
    files.templatePath = (dir / "template").string();
    files.workDir = (dir / workDir).string();
    files.packageSources = (dir / "sources").string();
    files.packageRepo = (dir / "repo").string();
    return files;
}

StandInScripts::StandInScripts(const fs::path& share) : shareDir(share), logFile(share / "calls.log")
{
    for (const char* script : {"prepare-build-fs", "mount-build-chroot", "umount-build-chroot", "clean-build-fs",
                               "strip-debug-from-package"}) {
        const fs::path bin = shareDir / "cv-build" / "bin";
        // The order inside the script matters: it logs, then fails, then holds, then delegates. A
        // call that is told to fail is thus still recorded, and it neither waits nor reaches the
        // real script. Markers are looked up at run time, so a test can set them between calls; a
        // missing fail file counts as code 0. The brackets keep spaces and empty arguments
        // visible, as in "clean-build-fs [a b] []". The hold loop ends after 6000 waits of 0.01 s,
        // and exec hands the real script's exit status straight to the caller.
        writeFile(bin / script,
                  "#!/bin/bash\n"
                  "line=" + std::string(script) + "\n"
                  "for argument in \"$@\"; do line+=\" [$argument]\"; done\n"
                  "printf '%s\\n' \"$line\" >> " + quote(logFile.string()) + "\n"
                  "code=$(cat " + quote((shareDir / (std::string("fail-") + script)).string()) + " 2>/dev/null || echo 0)\n"
                  "[ \"$code\" = 0 ] || exit \"$code\"\n"
                  "if [ -e " + quote((shareDir / (std::string("hold-") + script)).string()) + " ]; then\n"
                  "  echo $$ > " + quote(heldFile(script).string()) + "\n"
                  "  for i in $(seq 6000); do\n"
                  "    [ ! -e " + quote((shareDir / (std::string("release-") + script)).string()) + " ] || break\n"
                  "    sleep 0.01\n"
                  "  done\n"
                  "  echo finished > " + quote(finishedFile(script).string()) + "\n"
                  "fi\n"
                  "if [ -e " + quote((shareDir / (std::string("delegate-") + script)).string()) + " ]; then\n"
                  "  exec " + quote(projectScript(script).string()) + " \"$@\"\n"
                  "fi\n",
                  0755);
    }
    // The log starts out empty, so calls() has a file to read even before a script has run.
    writeFile(logFile, "");
}

// The script compares the stored text with 0, so a later failWith(script, 0) turns the failure off
// again.
void StandInScripts::failWith(const std::string& script, int exitCode) const
{
    writeFile(shareDir / ("fail-" + script), std::to_string(exitCode) + "\n");
}

void StandInScripts::delegate(const std::string& script) const
{
    writeFile(shareDir / ("delegate-" + script), "");
}

// The marker is not removed afterwards. Once release() has been called, later calls of the script
// still write their pid and finished file but no longer wait.
void StandInScripts::hold(const std::string& script) const
{
    writeFile(shareDir / ("hold-" + script), "");
}

void StandInScripts::release(const std::string& script) const
{
    writeFile(shareDir / ("release-" + script), "");
}

fs::path StandInScripts::heldFile(const std::string& script) const
{
    return shareDir / ("held-" + script);
}

// Written when the wait ends, whether by release or by running out of time, and before a delegated
// script starts. A script killed while held leaves no such file.
fs::path StandInScripts::finishedFile(const std::string& script) const
{
    return shareDir / ("finished-" + script);
}

// Splits the log at newlines, so an argument that itself contains one spreads its call over
// several entries.
std::vector<std::string> StandInScripts::calls() const
{
    std::vector<std::string> lines;
    std::istringstream text(readFile(logFile));
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

void StandInScripts::clearCalls() const
{
    writeFile(logFile, "");
}

fs::path projectShareDir()
{
    return CORVANE_TEST_SHARE_DIR;
}

fs::path projectScript(const std::string& script)
{
    return projectShareDir() / "cv-build" / "bin" / script;
}

std::vector<std::string> mountsBelow(const fs::path& directory)
{
    // The trailing slash leaves out the directory itself and siblings that share its beginning:
    // "/tmp/a/" matches "/tmp/a/dev" but not "/tmp/ab". The prefix is escaped because the words
    // compared with it are.
    const std::string prefix = Corvane::Linux::escapeMountInfoPath(directory) + "/";
    std::vector<std::string> found;
    std::ifstream mountInfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountInfo, line);) {
        std::istringstream words(line);
        std::string word;
        // Stops with the fifth word of the line, which in mountinfo is the mount point.
        for (int i = 0; i < 5 && (words >> word); ++i) {
        }
        if (word.rfind(prefix, 0) == 0) {
            found.push_back(word);
        }
    }
    return found;
}

void detachMountsBelow(const fs::path& directory)
{
    std::vector<std::string> mounts = mountsBelow(directory);
    // Sorting through reverse iterators gives descending order. A path sorts before its own
    // extensions, so "/b/dev/pts" comes ahead of "/b/dev" and inner mounts go first.
    std::sort(mounts.rbegin(), mounts.rend());
    for (const auto& escaped : mounts) {
        std::string path;
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            if (escaped[i] == '\\' && i + 3 < escaped.size()) {
                // Mountinfo writes special characters as a backslash and three octal digits:
                // "\040" becomes 32, a space. The index skips the three digits here and the loop
                // steps past the backslash.
                path += static_cast<char>(std::stoi(escaped.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                path += escaped[i];
            }
        }
        ::umount2(path.c_str(), MNT_DETACH);
    }
}

TmpfsMount::TmpfsMount(const fs::path& mountPoint, const std::string& size) : target(mountPoint)
{
    fs::create_directories(target);
    // When the mount fails the constructor throws, so the destructor does not run and nothing is
    // unmounted that was not mounted. The created directory stays.
    if (::mount("tmpfs", target.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "mount tmpfs on " + target.string());
    }
}

TmpfsMount::~TmpfsMount()
{
    // A plain unmount fails while something still uses the mount; the lazy detach then takes it
    // out of the tree anyway. A destructor has no way to report failure, so the second result is
    // ignored.
    if (::umount(target.c_str()) != 0) {
        ::umount2(target.c_str(), MNT_DETACH);
    }
}

ProcessOptions cvBuildOptions(const fs::path& workingDir, const std::vector<std::string>& arguments,
                              const std::map<std::string, std::string>& environment)
{
    ProcessOptions options;
    options.argv = {CVBUILD_EXECUTABLE};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.workingDir = workingDir;
    // Set before the loop so that an entry of the same name in environment takes precedence.
    options.environment["CVPM_CONFIG"] = "";
    for (const auto& [name, value] : environment) {
        options.environment[name] = value;
    }
    return options;
}

ProcessResult runCvBuild(const fs::path& workingDir, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment)
{
    return runProcess(cvBuildOptions(workingDir, arguments, environment));
}

std::vector<pid_t> processesInside(const fs::path& directory)
{
    // The links in /proc give resolved paths, so the directory is resolved as well before the two
    // are compared.
    const std::string inside = fs::weakly_canonical(directory).string();
    auto below = [&inside](const fs::path& link) {
        std::error_code error;
        const std::string target = fs::read_symlink(link, error).string();
        // The character after the prefix decides: "/tmp/x" and "/tmp/x/a" match while "/tmp/xy"
        // does not. The space admits "/tmp/x (deleted)", the kernel's form for a directory that
        // has been removed. A link that cannot be read, for instance because the process has just
        // ended, counts as outside.
        return !error && target.rfind(inside, 0) == 0 && (target.size() == inside.size() || target[inside.size()] == '/' ||
                                                          target[inside.size()] == ' ');
    };
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process entries in /proc have purely numeric names; others such as "meminfo" are passed
        // over, which also keeps stoi from throwing.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = std::stoi(name);
        if (processRunning(pid) && (below(entry.path() / "root") || below(entry.path() / "cwd"))) {
            found.push_back(pid);
        }
    }
    return found;
}

void makeTemplate(const fs::path& templateDir)
{
    const auto result = runCommand(quote(CVBUILD_EXAMPLES_DIR "/make-build-template.sh") + " " +
                                   quote(templateDir.string()));
    if (result.exitCode != 0) {
        throw std::runtime_error("make-build-template.sh failed: " + result.output);
    }
}

void writePackageSource(const fs::path& directory, const std::string& packageYml, const std::string& buildSh,
                        const std::map<std::string, std::string>& srcFiles)
{
    writeFile(directory / "package.yml", packageYml);
    writeFile(directory / "build.sh", buildSh, 0755);
    // Created even without source files, so a package source has its src directory in either case.
    fs::create_directories(directory / "src");
    for (const auto& [name, content] : srcFiles) {
        writeFile(directory / "src" / name, content);
    }
}

std::vector<std::string> archiveMembers(const fs::path& archive)
{
    const auto result = runCommand("tar -tjf " + quote(archive.string()));
    if (result.exitCode != 0) {
        throw std::runtime_error("tar -tjf failed: " + result.output);
    }
    std::vector<std::string> members;
    std::istringstream text(result.output);
    for (std::string line; std::getline(text, line);) {
        members.push_back(line);
    }
    return members;
}

void ChrootBuildTest::SetUp()
{
    // Skipping returns from SetUp at once, so no template is made and files keeps its defaults.
    // TearDown still runs.
    if (!runningAsRoot()) {
        GTEST_SKIP() << "chroot builds need root";
    }
    makeTemplate(dir / "template");
    files = ConfigFiles::below(dir.path(), projectShareDir());
    files.write(configDir());
}

void ChrootBuildTest::TearDown()
{
    // What a failed test leaves running in the chroot would otherwise outlive it.
    for (const pid_t pid : processesInside(dir.path())) {
        ::kill(pid, SIGKILL);
    }
    // The kills above are not waited for. A lazy detach works even while a dying process still
    // holds a mount.
    detachMountsBelow(dir.path());
}

std::optional<std::string> ChrootBuildTest::builtVersion(const std::string& name) const
{
    PkgConfig config;
    // pkgDatabasePath is the path as seen inside the build filesystem; together with the install
    // prefix below it selects that database and not the one in files.database.
    config.database = files.pkgDatabasePath;
    config.shareDir = files.shareDir;
    PackageManager manager(config, false);
    manager.setInstallPrefix(files.workDir);
    return manager.installedVersion(name);
}

} // namespace Corvane::Test::CvBuild
