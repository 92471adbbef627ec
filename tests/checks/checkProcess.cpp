/*
 * Starts child processes with fork and exec and ties their pipes and process ids to owning
 * objects, so that an exception on the way still closes and reaps them. One path runs a program to
 * its end, gathering standard output and standard error until both reach end of file, then decodes
 * the wait status. The other starts Xvfb under `timeout` and returns once the display number has
 * arrived through a pipe. In both, the parent closes its own write ends after the fork, since end
 * of file cannot arrive while they are open.
 */
#include "tests/checks/checkProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Corvane::Test {

namespace {

// Generous bounds that only keep a hanging child from hanging the suite.
constexpr auto programDeadline = std::chrono::seconds(120);
constexpr auto serverStartDeadline = std::chrono::seconds(60);
constexpr const char* serverLifetime = "300";

// Reads errno, so call it directly after the failed call.
std::runtime_error systemError(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Returns the read end first. Close-on-exec keeps these descriptors out of other programs started
// meanwhile, whose copies of a write end would hold back end of file.
std::pair<Descriptor, Descriptor> makePipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw systemError("pipe");
    return {Descriptor(fds[0]), Descriptor(fds[1])};
}

// Drops every inherited entry that a change names, then appends those with a value: DISPLAY with
// ":3" replaces the old entry by "DISPLAY=:3", DISPLAY without a value just disappears.
std::vector<std::string> environmentWith(const std::vector<EnvironmentChange>& changes)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        std::string name = text.substr(0, text.find('='));
        bool changed = false;
        for (const auto& change : changes)
            changed = changed || change.first == name;
        if (!changed)
            result.push_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value)
            result.push_back(name + "=" + *value);
    return result;
}

// The result points into `texts`, which must outlive it unchanged; exec needs the closing null
// pointer.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Clamped at 0 because a negative timeout would make poll wait forever; once the deadline has
// passed, poll only looks and returns.
int remainingMilliseconds(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other) {
        reset();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

// Setting -1 makes a second call harmless: the number may belong to another file by then.
void Descriptor::reset()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

ChildProcess::~ChildProcess()
{
    if (pid > 0)
        stop(stopSignal);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        // The child held so far is ended and reaped before its pid is overwritten.
        if (pid > 0)
            stop(stopSignal);
        pid = std::exchange(other.pid, -1);
        stopSignal = other.stopSignal;
    }
    return *this;
}

int ChildProcess::stop(int signal)
{
    if (pid > 0)
        ::kill(pid, signal);
    return wait();
}

// Forgets the pid once reaped, so that a later stop or the destructor cannot signal an unrelated
// process that reuses it. Without a child it returns 0.
int ChildProcess::wait()
{
    int status = 0;
    if (pid > 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
    return status;
}

ProgramRun runProgram(const std::string& path, const std::vector<EnvironmentChange>& environment,
                      const std::function<bool()>& prepare)
{
    auto [outRead, outWrite] = makePipe();
    auto [errRead, errWrite] = makePipe();
    // Built before the fork; `envp` points into these strings, so both stay alive until exec.
    std::vector<std::string> environmentTexts = environmentWith(environment);
    std::vector<char*> envp = pointers(environmentTexts);
    std::string program = path;
    char* argv[] = {program.data(), nullptr};

    pid_t pid = fork();
    if (pid < 0)
        throw systemError("fork");
    if (pid == 0) {
        // The copies made by dup2 lack the close-on-exec flag and survive exec, while the original
        // pipe ends close there.
        dup2(outWrite.get(), STDOUT_FILENO);
        dup2(errWrite.get(), STDERR_FILENO);
        // An aborting check must not leave core files behind.
        rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        // Runs after the redirection, so that its messages land in the captured standard error.
        // `_exit` skips the exit handlers and stdio buffers copied from the test process.
        if (prepare && !prepare()) {
            dprintf(STDERR_FILENO, "preparation failed: %s\n", std::strerror(errno));
            _exit(preparationFailedStatus);
        }
        execve(argv[0], argv, envp.data());
        dprintf(STDERR_FILENO, "exec %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    // From here on an exception kills and reaps the child through this owner.
    ChildProcess child(pid);
    outWrite.reset();
    errWrite.reset();

    ProgramRun run;
    auto deadline = std::chrono::steady_clock::now() + programDeadline;
    pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int openStreams = 2;
    // Both pipes are served together: reading one to its end first could block a child that has
    // filled the other.
    while (openStreams > 0) {
        int ready = poll(fds, 2, remainingMilliseconds(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            throw std::runtime_error(path + " did not finish");
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                // poll skips entries with a negative descriptor, so the finished stream is left
                // out while the other goes on.
                fds[i].fd = -1;
                --openStreams;
            }
        }
    }
    int status = child.wait();
    // After a normal exit `signal` stays 0; after an abort `exitStatus` stays -1 and `signal` is
    // SIGABRT.
    if (WIFEXITED(status))
        run.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    return run;
}

XvfbServer::XvfbServer(const std::vector<std::string>& arguments)
{
    auto [displayRead, displayWrite] = makePipe();
    // After 300 seconds `timeout` sends SIGTERM, and SIGKILL 10 seconds later if that was not
    // enough.
    std::vector<std::string> words = {CHECKS_TIMEOUT_PROGRAM, "-s", "TERM", "-k", "10", serverLifetime,
                                      CHECKS_XVFB_PROGRAM, "-displayfd", std::to_string(displayWrite.get()),
                                      "-nolisten", "tcp"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointers(words);
    pid_t parent = getpid();

    pid_t pid = fork();
    if (pid < 0)
        throw systemError("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come; the changed
        // parent pid reveals that case.
        if (getppid() != parent)
            _exit(1);
        // Xvfb is given this descriptor by number, so it must stay open across exec.
        fcntl(displayWrite.get(), F_SETFD, 0);
        int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // SIGKILL would end only `timeout`; SIGTERM is passed on to Xvfb.
    server = ChildProcess(pid, SIGTERM);
    displayWrite.reset();

    // Xvfb writes the display number and a newline once it accepts clients.
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + serverStartDeadline;
    while (number.empty() || number.back() != '\n') {
        pollfd fd{displayRead.get(), POLLIN, 0};
        int ready = poll(&fd, 1, remainingMilliseconds(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        char c;
        // An expired deadline and end of file, as after a failed exec, both end here; the `server`
        // member then stops the child.
        if (ready <= 0 || read(displayRead.get(), &c, 1) != 1)
            throw std::runtime_error("Xvfb did not start");
        number += c;
    }
    // "3" and a newline become ":3".
    number.pop_back();
    displayName = ":" + number;
}

} // namespace Corvane::Test
