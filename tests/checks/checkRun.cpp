#include "tests/checks/checkRun.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

namespace Corvane::Test {

namespace {

// Generous bounds that only keep a hanging child from hanging the suite.
constexpr auto checkDeadline = std::chrono::seconds(120);
constexpr auto serverStartDeadline = std::chrono::seconds(60);
constexpr auto serverStopDeadline = std::chrono::seconds(10);

ProcessOptions xvfbOptions(const std::vector<std::string>& arguments)
{
    // The server writes its display number and a newline to standard output once it
    // accepts clients; its standard error stays for the report of a failed start.
    ProcessOptions options;
    options.argv = {CHECKS_XVFB_PROGRAM, "-displayfd", "1", "-nolisten", "tcp"};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    return options;
}

} // namespace

ProcessResult runCheck(const std::string& program, EnvironmentChanges environment, std::function<bool()> prepare)
{
    ProcessOptions options;
    options.argv = {program};
    options.environment = std::move(environment);
    options.prepare = [prepare = std::move(prepare)] {
        const rlimit noCore{0, 0};
        if (::setrlimit(RLIMIT_CORE, &noCore) != 0 || (prepare && !prepare())) {
            ::dprintf(STDERR_FILENO, "%s\n", std::strerror(errno));
            return false;
        }
        return true;
    };
    return runProcess(std::move(options), checkDeadline);
}

XvfbServer::XvfbServer(const std::vector<std::string>& arguments)
    : server(xvfbOptions(arguments))
{
    const auto announced = [this] { return server.out().find('\n') != std::string::npos; };
    if (!server.waitUntil(announced, serverStartDeadline))
        throw std::runtime_error("Xvfb did not start: " + server.err());
    const std::string out = server.out();
    displayName = ":" + out.substr(0, out.find('\n'));
}

XvfbServer::~XvfbServer()
{
    server.signal(SIGTERM);
    server.wait(serverStopDeadline);
}

} // namespace Corvane::Test
