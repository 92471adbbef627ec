/*
 * Gives the tests scratch directories, files, package archives, shell commands and loopback ports.
 * An archive is made in steps: a test fills a staging directory with writeFile and packageYaml
 * text, then packDirectory quotes both paths and runs tar through runCommand. A file that cannot
 * be opened or a tar run that fails becomes an exception, while runCommand itself returns the exit
 * code and leaves judging it to its caller. ScratchDir and PortClaim hold their resource until
 * destroyed, so they must outlive whatever uses the directory or port.
 */
#include "tests/common/testSupport.h"

#include "tests/common/process.h"

#include <arpa/inet.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace Corvane::Test {

ScratchDir::ScratchDir(const std::string& prefix)
{
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string;
    // afterwards it holds the real name.
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    root = pattern;
}

ScratchDir::~ScratchDir()
{
    // The calls below take an error code because an exception leaving a destructor would end the
    // test program.
    std::error_code ec;
    // Tests may leave read-only directories behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so without the second test a link's target outside the
        // scratch tree would have its bits changed. The bits are added before the iterator
        // descends, which lets the walk enter a directory left with mode 0000.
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
    // Set after the inner block has closed the stream: a mode such as 0400 does not hinder the
    // writing, and the umask has no say in the final bits.
    fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream text;
    // For an empty file this sets the fail bit of the string stream, which does no harm: str()
    // still returns "".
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
            // A single quote cannot be escaped inside single quotes, so the word is closed, an
            // escaped quote added and the word reopened: it's becomes 'it'\''s'.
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
    // The shell's own convention: a command line ended by SIGKILL (9) gives 137.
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

namespace {

// Whether a server could listen on 127.0.0.1:port now (with SO_REUSEADDR, as servers bind).
bool portBindable(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    const int on = 1;
    // Lets the bind succeed over connections in TIME_WAIT from an earlier server, while a
    // listening socket still makes it fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return bound;
}

} // namespace

PortClaim::PortClaim()
{
    // Below 32768, where Linux starts giving out ports to outgoing connections.
    constexpr int first = 20000;
    constexpr int count = 12000;
    const int start = static_cast<int>(std::random_device{}() % count);
    for (int i = 0; i < count; ++i) {
        // Walks the whole range once from a random start and wraps at its end: with start 11999
        // the first candidate is 31999 and the next 20000.
        const int candidate = first + (start + i) % count;
        // The claim is a socket bound to a name of the abstract namespace: one process
        // at a time can hold the name, and the kernel frees it with the process, so a
        // killed test leaves nothing claimed and nothing on disk.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), "socket");
        }
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        const std::string text = "corvane-test-port-" + std::to_string(candidate);
        text.copy(name.sun_path + 1, sizeof name.sun_path - 2);
        // The leading zero byte marks an abstract name, and each byte within the length belongs to
        // it. The length therefore stops after the text: 2 + 1 + 23 = 26 for a five-digit port.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
        // The name is taken before the port is probed, so two test processes cannot both find the
        // same port free and keep it. Closing the socket gives the name up again.
        if (bind(fd, reinterpret_cast<sockaddr*>(&name), length) != 0 || !portBindable(candidate)) {
            close(fd);
            continue;
        }
        number = candidate;
        claimSocket = fd;
        return;
    }
    throw std::runtime_error("no free loopback port to claim below " + std::to_string(first + count));
}

PortClaim::~PortClaim()
{
    if (claimSocket >= 0) {
        close(claimSocket);
    }
}

// The source is left with port 0 and socket -1, so its destructor closes nothing and the claim has
// one owner.
PortClaim::PortClaim(PortClaim&& other) noexcept
    : number(std::exchange(other.number, 0))
    , claimSocket(std::exchange(other.claimSocket, -1))
{
}

PortClaim& PortClaim::operator=(PortClaim&& other) noexcept
{
    // Without this test a self-assignment would close the very claim it is meant to keep.
    if (this != &other) {
        if (claimSocket >= 0) {
            close(claimSocket);
        }
        number = std::exchange(other.number, 0);
        claimSocket = std::exchange(other.claimSocket, -1);
    }
    return *this;
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

bool runningAsRoot()
{
    return geteuid() == 0;
}

} // namespace Corvane::Test
