#pragma once

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Small helpers shared by the test suites: scratch directories, files, package
// archives built with the real GNU tar and bzip2, and running a command.
namespace Corvane::Test {

// Owns a fresh directory below the system temporary directory and removes it, with
// everything below it, when destroyed.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "corvane-test-");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return root; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return root / rel; }

private:
    std::filesystem::path root;
};

// Replaces the buffer of std::cerr for its lifetime, as the operation log does, and
// keeps what was written.
class StderrCapture {
public:
    StderrCapture()
        : previous(std::cerr.rdbuf(captured.rdbuf()))
    {
    }
    ~StderrCapture() { std::cerr.rdbuf(previous); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const { return captured.str(); }

private:
    std::ostringstream captured;
    std::streambuf* previous;
};

// Writes a file (creating its parent directories) and sets its permission bits.
void writeFile(const std::filesystem::path& path, const std::string& content, mode_t mode = 0644);
std::string readFile(const std::filesystem::path& path);

bool contains(std::string_view text, std::string_view part);

// The text of a "package.yml".
std::string packageYaml(const std::string& name, const std::string& version,
                        const std::vector<std::string>& depends = {}, const std::string& os = "base",
                        const std::string& description = "");

// Packs the contents of `stagingDir` (package.yml, files/...) into a bzip2-compressed
// tar archive at `archive`, members named "./...", as the builder writes them.
void packDirectory(const std::filesystem::path& stagingDir, const std::filesystem::path& archive);

struct CommandResult {
    int exitCode = -1;
    std::string output; // standard output and standard error together
};

// Runs a command line through /bin/sh and collects its output (standard error merged
// in); a signal that ended it gives 128 plus its number.
CommandResult runCommand(const std::string& commandLine);

// Single-quotes a text as one word of the POSIX shell.
std::string quote(const std::string& text);

// A TCP port on 127.0.0.1 that is free and that no other test of any test process
// takes while this claim lives. The port lies below the kernel's range for outgoing
// connections, so no client connection is given it, and it is claimed with a name that
// every test process honours: a server started on it is the only one there, and
// answers on it come from that server.
class PortClaim {
public:
    PortClaim();
    ~PortClaim();
    PortClaim(PortClaim&& other) noexcept;
    PortClaim& operator=(PortClaim&& other) noexcept;
    PortClaim(const PortClaim&) = delete;
    PortClaim& operator=(const PortClaim&) = delete;

    int port() const noexcept { return number; }

private:
    int number = 0;
    int claimSocket = -1;
};

bool runningAsRoot();

} // namespace Corvane::Test
