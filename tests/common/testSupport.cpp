#include "tests/common/testSupport.h"

#include "tests/common/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace Corvane::Test {

ScratchDir::ScratchDir(const std::string& prefix)
{
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    root = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    // Tests may leave read-only directories behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(root, ec);
}

void writeFile(const fs::path& path, const std::string& content, mode_t mode)
{
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::runtime_error("cannot write " + path.string());
        }
        out << content;
    }
    fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string packageYaml(const std::string& name, const std::string& version,
                        const std::vector<std::string>& depends, const std::string& os,
                        const std::string& description)
{
    std::string yaml = "name: \"" + name + "\"\nos: \"" + os + "\"\nversion: \"" + version + "\"\narch: x64\n";
    if (!description.empty()) {
        yaml += "description: \"" + description + "\"\n";
    }
    if (!depends.empty()) {
        yaml += "depends:\n";
        for (const auto& d : depends) {
            yaml += "  - \"" + d + "\"\n";
        }
    }
    return yaml;
}

std::string quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

CommandResult runCommand(const std::string& commandLine)
{
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", commandLine};
    options.mergeOutput = true;
    const ProcessResult run = runProcess(std::move(options));
    CommandResult result;
    result.exitCode = run.exited() ? run.exitCode : 128 + run.signal;
    result.output = run.out;
    return result;
}

void packDirectory(const fs::path& stagingDir, const fs::path& archive)
{
    if (archive.has_parent_path()) {
        fs::create_directories(archive.parent_path());
    }
    auto r = runCommand("tar -cjf " + quote(archive.string()) + " -C " + quote(stagingDir.string()) + " .");
    if (r.exitCode != 0) {
        throw std::runtime_error("tar failed: " + r.output);
    }
}

int freeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::system_error(errno, std::generic_category(), "bind");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

bool runningAsRoot()
{
    return geteuid() == 0;
}

} // namespace Corvane::Test
