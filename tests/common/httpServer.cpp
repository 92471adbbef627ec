/*
 * Starts a web server as a child process on a claimed port, keeps its files in a scratch directory
 * and takes both down again. Both constructors go through startOnFreePort, which claims a port,
 * builds the argument list, forks the server with spawn and polls it with waitUntilAnswering,
 * trying up to five times. These steps share the scratch directory, the port and the child's pid:
 * serverPort has to be set before the command is built, and a pid of -1 means there is no child to
 * stop.
 */
#include "tests/common/httpServer.h"

#include "tests/common/testSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace Corvane::Test {

namespace {

// Searches again from the start after each replacement, which ends because digits can't form a new
// placeholder. With port 8080, "--port={port}" becomes "--port=8080"; a word without the
// placeholder comes back unchanged.
std::string replacePort(std::string word, int port)
{
    const std::string placeholder = "{port}";
    for (auto at = word.find(placeholder); at != std::string::npos; at = word.find(placeholder)) {
        word.replace(at, placeholder.size(), std::to_string(port));
    }
    return word;
}

// Opens a TCP connection and drops it without sending anything, so success shows that something
// listens on the port, not that it can serve a request.
bool acceptsConnections(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

std::string pythonProgram()
{
    // The distribution's interpreter starts faster than a version manager's shim.
    return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

} // namespace

HttpServer::HttpServer(Kind kind, const fs::path& root, const std::string& nginxDirectives)
    : directives(nginxDirectives)
{
    if (kind == Kind::NginxTls) {
        scheme = "https";
    }
    startOnFreePort(kind, root, {});
}

HttpServer::HttpServer(const std::vector<std::string>& command)
{
    startOnFreePort(Kind::Python, {}, command);
}

// The server goes first because it writes into the scratch directory. The port claim is a member,
// so it is released after this body has run, when the child is gone.
HttpServer::~HttpServer()
{
    stop();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

std::string HttpServer::url() const
{
    return scheme + "://127.0.0.1:" + std::to_string(serverPort);
}

std::string HttpServer::log() const
{
    std::ifstream in(scratch / "server.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path HttpServer::certificate() const
{
    return scheme == "https" ? scratch / "cert.pem" : fs::path();
}

void HttpServer::startOnFreePort(Kind kind, const fs::path& root, const std::vector<std::string>& command)
{
    std::string pattern = (fs::temp_directory_path() / "corvane-http-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    scratch = pattern;

    // A server that stays up without accepting costs 20 seconds an attempt, so 100 seconds over
    // the five, plus the time each stop takes.
    for (int attempt = 0; attempt < 5; ++attempt) {
        claim.reset();
        claim.emplace();
        serverPort = claim->port();
        std::vector<std::string> argv;
        if (command.empty()) {
            argv = commandFor(kind, root);
        } else {
            for (const auto& word : command) {
                argv.push_back(replacePort(word, serverPort));
            }
        }
        spawn(argv);
        if (waitUntilAnswering()) {
            return;
        }
        // The child has to be gone before the next round gives up the claim on its port. The log
        // file stays, and the next attempt appends to it.
        stop();
    }
    // The log lies in the scratch directory, so it is read before the removal. A constructor that
    // throws gets no destructor call, which is why the directory is removed here.
    const std::string output = log();
    fs::remove_all(scratch);
    throw std::runtime_error("test web server did not start: " + output);
}

std::vector<std::string> HttpServer::commandFor(Kind kind, const fs::path& root)
{
    if (kind == Kind::Python) {
        return {pythonProgram(), "-m", "http.server", std::to_string(serverPort), "--bind", "127.0.0.1",
                "--directory", root.string()};
    }

    std::string listen = "listen 127.0.0.1:" + std::to_string(serverPort);
    std::string tls;
    if (kind == Kind::NginxTls) {
        const fs::path key = scratch / "key.pem";
        const fs::path certFile = scratch / "cert.pem";
        // A retry finds the pair from the earlier attempt and uses it again: the certificate names
        // the host and not the port, so it fits the new port too.
        if (!fs::exists(certFile)) {
            auto made = runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                                   quote(key.string()) + " -out " + quote(certFile.string()));
            if (made.exitCode != 0) {
                throw std::runtime_error("openssl failed: " + made.output);
            }
        }
        listen += " ssl";
        tls = "    ssl_certificate " + certFile.string() + ";\n    ssl_certificate_key " + key.string() + ";\n";
    }
    const std::string s = scratch.string();
    // One process without a master, so it runs as the test's user, reads what the test
    // wrote and is the very child that the death signal reaches.
    const std::string config = "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                               "pid " + s + "/nginx.pid;\nerror_log " + s + "/error.log;\n"
                               "events { worker_connections 64; }\n"
                               "http {\n  access_log off;\n"
                               "  client_body_temp_path " + s + "/client_body;\n"
                               "  proxy_temp_path " + s + "/proxy;\n"
                               "  fastcgi_temp_path " + s + "/fastcgi;\n"
                               "  uwsgi_temp_path " + s + "/uwsgi;\n"
                               "  scgi_temp_path " + s + "/scgi;\n"
                               "  types { text/html html; application/x-bzip2 bz2; }\n"
                               "  server {\n    " + listen + ";\n    root " + root.string() + ";\n"
                               "    autoindex on;\n" + tls + "    " + replacePort(directives, serverPort) + "\n"
                               "  }\n}\n";
    writeFile(scratch / "nginx.conf", config);
    return {"/usr/sbin/nginx", "-p", s, "-c", (scratch / "nginx.conf").string(), "-e", s + "/error.log"};
}

void HttpServer::spawn(const std::vector<std::string>& argv)
{
    const fs::path logPath = scratch / "server.log";
    const pid_t parent = getpid();
    pid = fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0) {
        // The setting survives exec. The kernel sends the signal when the thread that forked ends,
        // so the server has to be started from a thread that outlives it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would follow; a changed
        // parent pid shows that case.
        if (getppid() != parent) {
            _exit(127);
        }
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0) {
            _exit(127);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> words;
        for (const auto& word : argv) {
            words.push_back(const_cast<char*>(word.c_str()));
        }
        words.push_back(nullptr);
        execvp(words[0], words.data());
        _exit(127);
    }
}

bool HttpServer::waitUntilAnswering()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Checked on each round, so that a child that has ended (with status 127 after a failed
        // exec, say) isn't waited for until the deadline.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The child is reaped and its number may go to another process, so stop() must not
            // signal it.
            pid = -1;
            return false;
        }
        if (acceptsConnections(serverPort)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void HttpServer::stop()
{
    // kill with -1 would signal every process the test is allowed to signal, so this check also
    // guards the calls below.
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

} // namespace Corvane::Test
