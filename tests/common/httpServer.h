#pragma once

#include "tests/common/testSupport.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Corvane::Test {

// A real web server on 127.0.0.1 for the length of a test: python3's http.server or an
// nginx of its own (autoindex, optionally TLS with a fresh self-signed certificate)
// serving a directory, or any server program of the test's own. The constructor
// returns once the server accepts connections; the destructor stops it. The server is
// a child process that also dies with the test process.
class HttpServer {
public:
    enum class Kind {
        Python,   // python3 -m http.server
        Nginx,    // nginx with autoindex
        NginxTls, // nginx with autoindex over HTTPS, self-signed certificate
    };

    // `nginxDirectives` go into nginx's server block as they stand, each "{port}" in
    // them replaced by the chosen port (for redirects, say); python3 takes none.
    HttpServer(Kind kind, const std::filesystem::path& root, const std::string& nginxDirectives = {});
    // Runs `command`; every "{port}" in its words becomes the chosen port.
    explicit HttpServer(const std::vector<std::string>& command);
    ~HttpServer();

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return serverPort; }
    // "http://127.0.0.1:<port>" (https for NginxTls), without a trailing slash.
    std::string url() const;
    // What the server wrote on its standard output and error so far.
    std::string log() const;
    // The self-signed certificate of a NginxTls server (empty for other kinds), for a
    // client that is to trust it.
    std::filesystem::path certificate() const;

private:
    // Claims a port, starts the server and waits for it; retries with another port
    // when something outside the tests took the claimed one meanwhile.
    void startOnFreePort(Kind kind, const std::filesystem::path& root, const std::vector<std::string>& command);
    std::vector<std::string> commandFor(Kind kind, const std::filesystem::path& root);

    std::string directives;
    void spawn(const std::vector<std::string>& argv);
    bool waitUntilAnswering();
    void stop();

    std::filesystem::path scratch;
    std::string scheme = "http";
    int serverPort = 0;
    // Held until the server has stopped, so that no other test server starts on its port.
    std::optional<PortClaim> claim;
    pid_t pid = -1;
};

} // namespace Corvane::Test
