#include "core/shell.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <limits>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Corvane {

namespace {

constexpr std::chrono::nanoseconds maxWait = std::chrono::milliseconds(100);

ShellTimePoint now()
{
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(ShellClock::now());
}

void closeFd(int& fd) noexcept
{
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
}

timespec pollTimeout(std::chrono::nanoseconds d)
{
    if (d.count() < 0) {
        d = std::chrono::nanoseconds(0);
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
    return ts;
}

// A descriptor that turns readable when the child ends; -1 on kernels without one.
int openChildFd(pid_t child)
{
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, child, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
#else
    (void)child;
    return -1;
#endif
}

// Writes the command into the shell's input. A shell that has already ended (its
// program is missing, or it does not read its input) makes the write fail with a
// broken pipe; the signal that comes with it must neither end nor reach the process,
// and the program may not have set anything up for it, so it is blocked in this
// thread only and a signal raised by this write is consumed before unblocking.
void writeIgnoringBrokenPipe(int fd, const std::string& data) noexcept
{
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t oldMask;
    if (pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask) != 0) {
        return;
    }
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;

    bool broken = false;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            broken = errno == EPIPE;
            break;
        }
        done += static_cast<std::size_t>(n);
    }

    if (broken && !pendingBefore) {
        const timespec zero{};
        while (sigtimedwait(&pipeSet, nullptr, &zero) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
}

} // namespace

class Shell::LineReader {
public:
    explicit LineReader(int fd)
        : fd(fd)
    {
    }
    ~LineReader() { closeFd(fd); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    int descriptor() const { return fd; }

    // A line (or the end) can be taken without waiting for the descriptor.
    bool hasBuffered() const { return ended || buffer.find('\n', start) != std::string::npos; }

    enum class Take { Line, Nothing, Ended };

    // One line per call; a partial line stays buffered until its newline or the end.
    Take take(std::string& line)
    {
        if (!hasBuffered()) {
            readAvailable();
        }
        const std::size_t newline = buffer.find('\n', start);
        if (newline != std::string::npos) {
            line.assign(buffer, start, newline - start);
            start = newline + 1;
            compact();
            return Take::Line;
        }
        if (!ended) {
            return Take::Nothing;
        }
        if (start < buffer.size()) {
            line.assign(buffer, start);
            buffer.clear();
            start = 0;
            return Take::Line;
        }
        return Take::Ended;
    }

private:
    void readAvailable()
    {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                buffer.append(chunk, static_cast<std::size_t>(n));
                return;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            ended = true; // end of the stream, or a read error
            return;
        }
    }

    void compact()
    {
        if (start == buffer.size()) {
            buffer.clear();
            start = 0;
        } else if (start > 65536 && start > buffer.size() / 2) {
            buffer.erase(0, start);
            start = 0;
        }
    }

    int fd;
    std::string buffer;
    std::size_t start = 0;
    bool ended = false;
};

Shell::PipeGuard::PipeGuard(PipeGuard&& other) noexcept
    : readFd(other.readFd)
    , writeFd(other.writeFd)
{
    other.readFd = -1;
    other.writeFd = -1;
}

Shell::PipeGuard& Shell::PipeGuard::operator=(PipeGuard&& other) noexcept
{
    if (this != &other) {
        closeFd(readFd);
        closeFd(writeFd);
        readFd = other.readFd;
        writeFd = other.writeFd;
        other.readFd = -1;
        other.writeFd = -1;
    }
    return *this;
}

Shell::PipeGuard::~PipeGuard()
{
    closeFd(readFd);
    closeFd(writeFd);
}

ShellResult::ShellResult(int exitCode, ShellTimePoint startTime, ShellTimePoint endTime, std::string stdoutPath,
                         std::string stderrPath)
    : exitCode(exitCode)
    , startTime(startTime)
    , endTime(endTime)
    , stdoutPath(std::move(stdoutPath))
    , stderrPath(std::move(stderrPath))
{
}

std::ostream& operator<<(std::ostream& out, const ShellResult& result)
{
    const long long d = (result.endTime - result.startTime).count();
    out << "[exitCode:" << result.exitCode << ", elapsedTime: ";
    if (d < 1'000'000) {
        out << d << " ns";
    } else if (d < 1'000'000'000) {
        out << d / 1'000'000 << " ms";
    } else {
        out << d / 1'000'000'000 << " s";
    }
    out << "]\n" << std::flush;
    return out;
}

std::string shellQuote(std::string_view text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

ShellConfig ShellConfig::make(std::string shellCommand, bool echo, bool mergeStderr, bool commandOnStdin)
{
    ShellConfig config;
    config.shellCommand = std::move(shellCommand);
    config.echo = echo;
    config.mergeStderr = mergeStderr;
    config.commandOnStdin = commandOnStdin;
    return config;
}

ShellResult Shell::run(const std::string& command, const ShellConfig& config)
{
    Shell shell(command, config);
    return shell.result.get();
}

std::vector<std::string> Shell::splitShellCommand(const std::string& text)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i])) {
            ++i;
        }
        const std::size_t begin = i;
        while (i < text.size() && !isSpace(text[i])) {
            ++i;
        }
        if (i > begin) {
            words.emplace_back(text, begin, i - begin);
        }
    }
    return words;
}

std::string Shell::generateRandomName(const std::string& prefix)
{
    // Separate from the generator that names temporary directories.
    static std::mt19937 gen;
    static std::once_flag seeded;
    static std::uniform_int_distribution<std::uint64_t> dist(0, std::numeric_limits<std::uint64_t>::max());
    std::call_once(seeded, [] { gen.seed(std::random_device{}()); });
    return prefix + std::to_string(dist(gen));
}

Shell::PipeGuard Shell::createPipe()
{
    int fds[2];
    // Close-on-exec keeps the parent's ends out of every child, this one's and those of
    // later runs; the child's own ends lose the flag when they are moved onto 0, 1, 2.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe() failed!");
    }
    return PipeGuard(fds[0], fds[1]);
}

Shell::Shell(const std::string& command, const ShellConfig& givenConfig)
{
    initConfig(givenConfig);
    openOutputFiles();

    PipeGuard outputPipe = createPipe();
    PipeGuard errorPipe = createPipe();
    PipeGuard inputPipe = createPipe();

    // Everything the child needs is prepared before the fork: between fork and exec
    // the child of a threaded process may not allocate.
    std::vector<std::string> words = splitShellCommand(config.shellCommand);
    if (!config.commandOnStdin && !command.empty()) {
        words.emplace_back("-c");
        words.push_back(command);
    }
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork() failed!");
    }
    if (child == 0) {
        const int errorFd = config.mergeStderr ? outputPipe.writeFd : errorPipe.writeFd;
        setupChildProcess(inputPipe.readFd, outputPipe.writeFd, errorFd, argv.data());
    }
    pid = child;

    try {
        childFd = openChildFd(pid);

        stdoutFd = outputPipe.readFd;
        outputPipe.readFd = -1;
        closeFd(outputPipe.writeFd);
        if (!config.mergeStderr) {
            stderrFd = errorPipe.readFd;
            errorPipe.readFd = -1;
        }
        closeFd(errorPipe.readFd);
        closeFd(errorPipe.writeFd);
        closeFd(inputPipe.readFd);

        if (config.echo) {
            std::cerr << config.shellCommand << '\n' << command << '\n' << std::flush;
        }
        if (config.commandOnStdin) {
            writeIgnoringBrokenPipe(inputPipe.writeFd, command + '\n');
        }
        closeFd(inputPipe.writeFd);

        initStreams(stdoutFd, stderrFd);
        result = std::async(std::launch::async, [this] {
                     try {
                         return monitor();
                     } catch (...) {
                         // An unexpected failure of the loop must not leave the child
                         // running with nobody draining its pipes.
                         if (pid > 0) {
                             killAndCleanup();
                         }
                         throw;
                     }
                 }).share();
    } catch (...) {
        abandonChild();
        throw;
    }
}

Shell::~Shell()
{
    if (result.valid()) {
        result.wait();
    }
    closeFd(childFd);
}

void Shell::initConfig(const ShellConfig& given)
{
    config = given;
    if (config.outputDir.empty()) {
        config.outputDir = fs::temp_directory_path().string();
    }
    if (config.stdoutFileName.empty()) {
        config.stdoutFileName = generateRandomName("stdout-");
    }
    if (config.stderrFileName.empty()) {
        config.stderrFileName = generateRandomName("stderr-");
    }
}

void Shell::openOutputFiles()
{
    fs::create_directories(config.outputDir);
    stdoutPath = (fs::path(config.outputDir) / config.stdoutFileName).string();
    stderrPath = (fs::path(config.outputDir) / config.stderrFileName).string();
    stdoutLog.open(stdoutPath, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!stdoutLog.is_open()) {
        throw std::runtime_error(fmt::format("Failed to open stdout file: {}", stdoutPath));
    }
    stderrLog.open(stderrPath, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!stderrLog.is_open()) {
        throw std::runtime_error(fmt::format("Failed to open stderr file: {}", stderrPath));
    }
}

void Shell::setupChildProcess(int inputFd, int outputFd, int errorFd, char* const* argv)
{
    // Own session: no controlling terminal, no signals from the caller's terminal.
    ::setsid();
    // Lift the three ends above 2 first, so that moving one onto 0, 1 or 2 can never
    // overwrite another (the parent may have run with a standard descriptor closed).
    const int in = ::fcntl(inputFd, F_DUPFD_CLOEXEC, 3);
    const int out = ::fcntl(outputFd, F_DUPFD_CLOEXEC, 3);
    const int err = ::fcntl(errorFd, F_DUPFD_CLOEXEC, 3);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
        ::_exit(127);
    }
    // The signal mask survives exec; the command must start with none blocked.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (argv[0] != nullptr) {
        ::execvp(argv[0], argv);
    }
    ::_exit(127);
}

void Shell::initStreams(int outputFd, int errorFd)
{
    // The loop reads whatever is there and never waits inside a read.
    if (::fcntl(outputFd, F_SETFL, ::fcntl(outputFd, F_GETFL) | O_NONBLOCK) != 0) {
        throw std::runtime_error("fdopen() failed for stdout!");
    }
    stdoutStream = std::make_unique<LineReader>(outputFd);
    if (!config.mergeStderr) {
        if (::fcntl(errorFd, F_SETFL, ::fcntl(errorFd, F_GETFL) | O_NONBLOCK) != 0) {
            throw std::runtime_error("fdopen() failed for stderr!");
        }
        stderrStream = std::make_unique<LineReader>(errorFd);
    }
}

void Shell::cleanupPipes()
{
    if (stdoutStream) {
        stdoutStream.reset();
    } else {
        closeFd(stdoutFd);
    }
    stdoutFd = -1;
    if (stderrStream) {
        stderrStream.reset();
    } else {
        closeFd(stderrFd);
    }
    stderrFd = -1;
}

// A constructor step after the fork failed: the run will never be monitored, so the
// child is not left behind.
void Shell::abandonChild() noexcept
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
    cleanupPipes();
    closeFd(childFd);
}

std::chrono::nanoseconds Shell::getElapsedTime() const
{
    std::lock_guard lock(timeMutex);
    if (!startTime) {
        return std::chrono::nanoseconds(0);
    }
    return (endTime ? *endTime : now()) - *startTime;
}

std::chrono::nanoseconds Shell::waitBound() const
{
    if (!config.timeout) {
        return maxWait;
    }
    std::chrono::nanoseconds elapsed;
    {
        std::lock_guard lock(timeMutex);
        elapsed = now() - *startTime;
    }
    const auto remaining = *config.timeout - elapsed;
    if (remaining >= maxWait) {
        return maxWait;
    }
    return remaining.count() < 0 ? std::chrono::nanoseconds(0) : remaining;
}

bool Shell::timedOut() const
{
    if (!config.timeout) {
        return false;
    }
    std::lock_guard lock(timeMutex);
    return now() - *startTime >= *config.timeout;
}

void Shell::checkTimeout(bool, bool)
{
    if (timedOut()) {
        killAndCleanup();
        throw std::runtime_error("Shell command timed out");
    }
}

std::pair<bool, bool> Shell::pollStreams(bool stdoutDone, bool stderrDone)
{
    pollfd fds[3];
    int count = 0;
    int stdoutIndex = -1;
    int stderrIndex = -1;
    bool stdoutReady = false;
    bool stderrReady = false;
    if (!stdoutDone) {
        stdoutReady = stdoutStream->hasBuffered();
        stdoutIndex = count;
        fds[count++] = pollfd{stdoutStream->descriptor(), POLLIN, 0};
    }
    if (!stderrDone) {
        stderrReady = stderrStream->hasBuffered();
        stderrIndex = count;
        fds[count++] = pollfd{stderrStream->descriptor(), POLLIN, 0};
    }
    // The child's end also ends the wait, so that a child whose output is held open by
    // a process it started is reaped without delay.
    if (!reaped && childFd != -1) {
        fds[count++] = pollfd{childFd, POLLIN, 0};
    }
    // A line already buffered is taken in this pass: look, but do not wait.
    const timespec bound = pollTimeout(stdoutReady || stderrReady ? std::chrono::nanoseconds(0) : waitBound());
    const int n = ::ppoll(fds, static_cast<nfds_t>(count), &bound, nullptr);
    if (n > 0) {
        auto ready = [&](int index) { return index >= 0 && (fds[index].revents & (POLLIN | POLLHUP)) != 0; };
        stdoutReady = stdoutReady || ready(stdoutIndex);
        stderrReady = stderrReady || ready(stderrIndex);
    }
    return {stdoutReady, stderrReady};
}

void Shell::waitForChildEnd()
{
    const auto bound = waitBound();
    if (childFd != -1) {
        pollfd fd{childFd, POLLIN, 0};
        const timespec ts = pollTimeout(bound);
        ::ppoll(&fd, 1, &ts, nullptr);
        return;
    }
    // Without a process descriptor: look again in short steps, up to the bound.
    const auto step = std::min<std::chrono::nanoseconds>(bound, std::chrono::milliseconds(1));
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
            return;
        }
        const timespec ts = pollTimeout(step);
        ::nanosleep(&ts, nullptr);
    }
}

bool Shell::readLine(LineReader& stream, std::ofstream& log, std::string_view prefix) const
{
    std::string line;
    switch (stream.take(line)) {
    case LineReader::Take::Ended:
        return false;
    case LineReader::Take::Nothing:
        return true;
    case LineReader::Take::Line:
        break;
    }
    if (config.echo) {
        std::cerr << prefix << line << '\n' << std::flush;
    }
    if (log.is_open()) {
        log << line << '\n' << std::flush;
    }
    return true;
}

ShellResult Shell::monitor()
{
    {
        std::lock_guard lock(timeMutex);
        startTime = now();
    }
    bool stdoutDone = false;
    bool stderrDone = config.mergeStderr;
    bool exited = false;
    bool lost = false; // reaped by someone else: no status to judge
    int status = 0;

    for (;;) {
        if (!exited) {
            int s = 0;
            const pid_t r = ::waitpid(pid, &s, WNOHANG);
            if (r == pid) {
                exited = true;
                reaped = true;
                status = s;
                closeFd(childFd);
            } else if (r < 0 && errno == ECHILD) {
                exited = true;
                reaped = true;
                lost = true;
                closeFd(childFd);
            }
        }

        checkTimeout(stdoutDone, stderrDone);

        bool stdoutReady = false;
        bool stderrReady = false;
        if (!stdoutDone || !stderrDone) {
            std::tie(stdoutReady, stderrReady) = pollStreams(stdoutDone, stderrDone);
        } else if (!exited) {
            waitForChildEnd();
        }

        if (stdoutReady && !readLine(*stdoutStream, stdoutLog, config.mergeStderr ? "" : ":")) {
            stdoutDone = true;
        }
        if (stderrReady && !readLine(*stderrStream, stderrLog, "!")) {
            stderrDone = true;
        }

        if (stdoutDone && stderrDone && exited) {
            if (lost) {
                cleanupPipes();
                {
                    std::lock_guard lock(timeMutex);
                    endTime = now();
                }
                pid = -1;
                throw std::runtime_error("Abnormal child termination");
            }
            return collectChildStatus(status);
        }
    }
}

ShellResult Shell::collectChildStatus(int status)
{
    cleanupPipes();
    ShellTimePoint start;
    ShellTimePoint end;
    {
        std::lock_guard lock(timeMutex);
        endTime = now();
        start = *startTime;
        end = *endTime;
    }
    pid = -1;
    if (WIFSIGNALED(status)) {
        throw std::runtime_error(fmt::format("Process killed by signal: {}", WTERMSIG(status)));
    }
    if (WIFEXITED(status)) {
        return ShellResult(WEXITSTATUS(status), start, end, stdoutPath, stderrPath);
    }
    throw std::runtime_error("Abnormal child termination");
}

void Shell::killAndCleanup()
{
    if (!reaped && pid > 0) {
        ::kill(pid, SIGKILL);
    }
    cleanupPipes();
    {
        std::lock_guard lock(timeMutex);
        endTime = now();
    }
    if (!reaped && pid > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    }
    closeFd(childFd);
    pid = -1;
}

} // namespace Corvane
