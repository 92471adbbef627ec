#pragma once

#include "tests/common/process.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The check programs run through the common process runner, and a private Xvfb server
// for the graphics checks.
namespace Corvane::Test {

// Changes to the test's environment: a value sets the variable, no value removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// Runs a check program without arguments and waits for its end. `prepare` runs in the
// child just before exec; when it returns false the child writes the reason (errno) to
// standard error and ends with preparationFailedStatus. A check that aborts leaves no
// core file behind.
ProcessResult runCheck(const std::string& program, EnvironmentChanges environment = {},
                       std::function<bool()> prepare = {});

// Owns an Xvfb server on a display it chose itself. The server receives SIGTERM when
// the owner goes, so that it removes its lock file and socket, and SIGKILL when the test
// process dies.
class XvfbServer {
public:
    explicit XvfbServer(const std::vector<std::string>& arguments);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // The DISPLAY value for clients, e.g. ":3".
    const std::string& display() const { return displayName; }

private:
    Process server;
    std::string displayName;
};

} // namespace Corvane::Test
