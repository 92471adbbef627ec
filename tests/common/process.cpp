/*
 * Runs a program as a child in a process group of its own and reports how it ended. The
 * constructor prepares a scratch directory, a pipe and the argument and environment arrays, forks,
 * and feeds the input; output goes to files that out() and err() can read while the child runs. An
 * empty status means the child has not been reaped: running() and kill() fill it through reap(),
 * and the signalling methods check it first, because a reaped pid may belong to another process.
 * The free functions at the end look at processes through /proc.
 */
#include "tests/common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace Corvane::Test {

namespace {

// A file that can't be opened gives an empty string, which the /proc readers below take as a
// process that is gone.
std::string readWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child that ends before it has read all its input must not take the test program
// down with SIGPIPE: the signal is blocked around the write, and one that the write
// left pending is taken before it is unblocked; the write fails with EPIPE instead.
void writeAll(int fd, const std::string& text)
{
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const auto restore = [&] {
        // If the caller had SIGPIPE blocked already, a pending one may be its own and is left
        // alone.
        if (sigismember(&previous, SIGPIPE) == 0) {
            const timespec noWait{};
            while (sigtimedwait(&pipeSignal, nullptr, &noWait) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = errno;
            restore();
            throw std::system_error(error, std::generic_category(), "write to child's input");
        }
        done += static_cast<std::size_t>(n);
    }
    restore();
}

// Splits at the first '=', so "A=b=c" gives the name A and the value "b=c"; entries without '='
// are dropped. The map makes each name appear once, in sorted order.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes)
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : variables) {
        result.push_back(name + "=" + value);
    }
    return result;
}

} // namespace

Process::Process(ProcessOptions options)
    : merged(options.mergeOutput)
{
    if (options.argv.empty()) {
        throw std::invalid_argument("Process: no program");
    }
    std::string pattern = (fs::temp_directory_path() / "corvane-process-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    scratch = pattern;
    const fs::path outPath = scratch / "out";
    const fs::path errPath = scratch / "err";

    int inputPipe[2] = {-1, -1};
    // Without close-on-exec the program would hold the write end of its own input and wouldn't see
    // the end of it.
    if (::pipe2(inputPipe, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }

    // Everything the child needs is made before the fork: a child of a threaded
    // process may not allocate.
    std::vector<std::string> environment = environmentWith(options.environment);
    // These pointers refer into the strings of environment, so that vector must stay unchanged
    // until exec.
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& word : options.argv) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const std::string workingDir = options.workingDir.string();
    const pid_t parent = ::getpid();

    child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(inputPipe[0]);
        ::close(inputPipe[1]);
        throw std::system_error(error, std::generic_category(), "fork");
    }
    if (child == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Merged output shares one open file and so one offset, which keeps both streams in order;
        // opening the file twice would make them overwrite each other.
        const int err = merged ? out : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0 || ::dup2(inputPipe[0], 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            ::_exit(127);
        }
        // The test process may run with signals blocked or ignored; the program starts
        // with the defaults.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // An ignored signal stays ignored across exec, so clearing the mask alone wouldn't be
        // enough.
        for (const int number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            ::signal(number, SIG_DFL);
        }
        if (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0) {
            ::_exit(127);
        }
        // Runs with the standard streams already in place, so a step may replace them or close
        // everything above 2, and the failure message goes to standard error. The test's own
        // environment is still in force; it is swapped after this, and execvp then searches the
        // changed PATH.
        if (options.prepare && !options.prepare()) {
            static const char message[] = "preparation failed\n";
            [[maybe_unused]] const ssize_t n = ::write(2, message, sizeof message - 1);
            ::_exit(preparationFailedStatus);
        }
        ::environ = envp.data();
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // Also from here, so that a signal sent at once reaches the group.
    ::setpgid(child, child);
    ::close(inputPipe[0]);
    inputFd = inputPipe[1];
    try {
        // Blocks while the pipe is full, until the child reads. The child's output goes to files
        // and can't fill up a pipe meanwhile, so the two don't end up waiting for each other.
        writeAll(inputFd, options.input);
    } catch (...) {
        // A program that does not read its input may end before all of it is written.
    }
    if (!options.keepInputOpen) {
        closeInput();
    }
}

Process::~Process()
{
    kill();
    closeInput();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

void Process::reap(int raw, const rusage& usage)
{
    status = raw;
    peakResidentKiB = usage.ru_maxrss;
}

// Also reaps: the first call that finds the child ended stores its status and peak memory, and
// later calls answer from that without another wait.
bool Process::running()
{
    if (status) {
        return false;
    }
    int raw = 0;
    struct rusage usage {};
    const pid_t r = ::wait4(child, &raw, WNOHANG, &usage);
    if (r == child) {
        reap(raw, usage);
        return false;
    }
    return true;
}

void Process::signal(int number)
{
    if (running()) {
        ::kill(child, number);
    }
}

void Process::signalGroup(int number)
{
    // A negative pid addresses the process group. Once the child has been reaped nothing is sent,
    // even if others in the group live on.
    if (running()) {
        ::kill(-child, number);
    }
}

void Process::writeInput(const std::string& text)
{
    if (inputFd < 0) {
        throw std::logic_error("Process: input already closed");
    }
    writeAll(inputFd, text);
}

void Process::closeInput()
{
    if (inputFd >= 0) {
        ::close(inputFd);
        inputFd = -1;
    }
}

std::string Process::out() const
{
    return readWhole(scratch / "out");
}

std::string Process::err() const
{
    return merged ? std::string() : readWhole(scratch / "err");
}

bool Process::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        if (!running()) {
            // The child may have met the condition with its last output, after the check above.
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout)
{
    return waitUntil([&] { return (merged ? out() : err()).find(text) != std::string::npos; }, timeout);
}

// The input is closed after the loop, so a program started with keepInputOpen that reads to the
// end of its input runs into the timeout unless closeInput() was called before.
ProcessResult Process::wait(std::chrono::milliseconds timeout)
{
    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            kill();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    closeInput();
    // After a timeout the status comes from kill(), so signal is normally SIGKILL and exitCode
    // stays -1.
    if (status && WIFEXITED(*status)) {
        result.exitCode = WEXITSTATUS(*status);
    } else if (status && WIFSIGNALED(*status)) {
        result.signal = WTERMSIG(*status);
    }
    result.peakResidentKiB = peakResidentKiB;
    result.out = out();
    result.err = err();
    return result;
}

void Process::kill()
{
    if (child <= 0 || status) {
        return;
    }
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    int raw = 0;
    struct rusage usage {};
    while (::wait4(child, &raw, 0, &usage) < 0 && errno == EINTR) {
    }
    reap(raw, usage);
}

ProcessResult runProcess(ProcessOptions options, std::chrono::milliseconds timeout)
{
    Process process(std::move(options));
    return process.wait(timeout);
}

bool processRunning(pid_t pid)
{
    const std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
    // "pid (command) state ...": the command may hold blanks and parentheses.
    const auto end = stat.rfind(')');
    // In "42 (a) b) S 1" the last ')' is at index 8 and the state, S, at index 10. An empty text
    // has no ')' and counts as not running.
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

std::vector<ProcessEntry> processesWithEnvironment(const std::string& entry)
{
    std::vector<ProcessEntry> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A zombie's or a vanished process's environment reads empty.
        const std::string environment = readWhole(it->path() / "environ");
        // Entries are separated by null bytes. The kernel shows the environment the program was
        // started with, so a variable it sets later with setenv isn't found.
        std::size_t start = 0;
        bool holds = false;
        while (!holds && start < environment.size()) {
            const std::size_t stop = std::min(environment.find('\0', start), environment.size());
            // Compares the whole entry, so "A=1" doesn't match "A=12".
            holds = environment.compare(start, stop - start, entry) == 0;
            start = stop + 1;
        }
        if (holds) {
            std::string name = readWhole(it->path() / "comm");
            if (!name.empty() && name.back() == '\n') {
                name.pop_back();
            }
            found.push_back({static_cast<pid_t>(std::stol(pid)), name});
        }
    }
    return found;
}

} // namespace Corvane::Test
