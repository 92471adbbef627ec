#pragma once

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// Running the check programs as real child processes, with their two output streams
// kept apart, and a private Xvfb server for the graphics checks.
namespace Corvane::Test {

// Owns one file descriptor and closes it when destroyed.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd; }
    void reset();

private:
    int fd;
};

// Owns a child process: one still running when the owner goes away gets `stopSignal`
// and is reaped, so a failing test leaves nothing behind.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid = -1, int stopSignal = SIGKILL) : pid(pid), stopSignal(stopSignal) {}
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept
        : pid(std::exchange(other.pid, -1)), stopSignal(other.stopSignal) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Sends the signal and waits for the end; returns the raw wait status.
    int stop(int signal);
    int wait();

private:
    pid_t pid;
    int stopSignal;
};

// One variable to set, or to remove when it has no value.
using EnvironmentChange = std::pair<std::string, std::optional<std::string>>;

struct ProgramRun {
    int exitStatus = -1; // when the program exited
    int signal = 0;      // when a signal ended it
    std::string out;
    std::string err;
};

// Exit status of a child whose preparation before exec failed; its standard error
// then starts with "preparation failed".
constexpr int preparationFailedStatus = 125;

// Runs the program without arguments. `prepare` runs in the child just before exec;
// returning false ends the child with `preparationFailedStatus`.
ProgramRun runProgram(const std::string& path, const std::vector<EnvironmentChange>& environment,
                      const std::function<bool()>& prepare = {});

// Owns an Xvfb server on a display it chose itself. The server runs under `timeout`
// and receives SIGTERM when the test process dies, so it never outlives a crashed test.
class XvfbServer {
public:
    explicit XvfbServer(const std::vector<std::string>& arguments);

    // The DISPLAY value for clients, e.g. ":3".
    const std::string& display() const { return displayName; }

private:
    ChildProcess server;
    std::string displayName;
};

} // namespace Corvane::Test
