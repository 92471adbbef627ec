#include "core/shell.h"

#include "core/finally.h"
#include "core/interruption.h"
#include "core/systemError.h"
#include "core/tempDir.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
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

// A descriptor that turns readable when the child ends; empty on kernels without one.
FileDescriptor openChildFd(pid_t child)
{
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, child, 0);
    return FileDescriptor(fd < 0 ? -1 : static_cast<int>(fd));
#else
    (void)child;
    return FileDescriptor();
#endif
}

// Calls `visit(pid, state)` for every process of a session, its zombies included.
template <typename Visit>
void forEachSessionMember(pid_t session, Visit visit) noexcept
{
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) {
        return;
    }
    while (const dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        const long member = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || member <= 0) {
            continue;
        }
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", member);
        const FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
        if (!fd) {
            continue;
        }
        char stat[512];
        const ssize_t n = ::read(fd.get(), stat, sizeof stat - 1);
        if (n <= 0) {
            continue;
        }
        stat[n] = '\0';
        // "pid (name) state ppid pgrp session ...": the name may hold blanks and
        // parentheses, so the fields are counted from the last ')'.
        const char* after = std::strrchr(stat, ')');
        char state = 0;
        long parent = 0;
        long group = 0;
        long memberSession = 0;
        if (after != nullptr && std::sscanf(after + 1, " %c %ld %ld %ld", &state, &parent, &group, &memberSession) == 4 &&
            memberSession == session) {
            visit(static_cast<pid_t>(member), state);
        }
    }
}

// Sends a signal to every process of a session: its leader's process group, and the
// members that moved into groups of their own. A session cannot be left, only a new
// one started, so this reaches everything the child started but daemons.
void signalSession(pid_t session, int number) noexcept
{
    ::kill(-session, number);
    forEachSessionMember(session, [number](pid_t member, char) { ::kill(member, number); });
}

// What a command left running in its session once its main process has ended
// (ShellConfig::stopSessionAtEnd): its members that are not zombies.
std::vector<pid_t> liveSessionMembers(pid_t session)
{
    std::vector<pid_t> live;
    forEachSessionMember(session, [&live](pid_t member, char state) {
        if (state != 'Z') {
            live.push_back(member);
        }
    });
    return live;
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
    // The longest piece of output passed on at once. A line longer than this goes on in
    // pieces as it arrives, so output without newlines (a progress display redrawn with
    // carriage returns) is held in memory no longer than this, however long it runs.
    static constexpr std::size_t maxPiece = 64 * 1024;

    explicit LineReader(FileDescriptor descriptor)
        : fd(std::move(descriptor))
    {
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    int descriptor() const { return fd.get(); }

    // A line, a piece (or the end) can be taken without waiting for the descriptor.
    bool hasBuffered() const
    {
        return ended || buffer.size() - start > maxPiece || buffer.find('\n', start) != std::string::npos;
    }

    // The last piece taken has not seen the end of its line yet.
    bool lineOpen() const { return open; }

    enum class Take { Line, Piece, Nothing, Ended };

    // One line per call; a partial line stays buffered until its newline or the end. A
    // line longer than maxPiece comes as pieces without the newline, then its rest as a
    // Line: a piece is only taken when at least one more byte of its line is there.
    Take take(std::string& text)
    {
        if (!hasBuffered()) {
            readAvailable();
        }
        const std::size_t available = buffer.size() - start;
        const std::size_t window = std::min(available, maxPiece + 1);
        const void* found = std::memchr(buffer.data() + start, '\n', window);
        if (found != nullptr) {
            const auto length = static_cast<std::size_t>(static_cast<const char*>(found) - (buffer.data() + start));
            text.assign(buffer, start, length);
            start += length + 1;
            compact();
            open = false;
            return Take::Line;
        }
        if (available > maxPiece) {
            text.assign(buffer, start, maxPiece);
            start += maxPiece;
            compact();
            open = true;
            return Take::Piece;
        }
        if (!ended) {
            return Take::Nothing;
        }
        if (available > 0) {
            text.assign(buffer, start);
            buffer.clear();
            start = 0;
            open = false;
            return Take::Line;
        }
        return Take::Ended;
    }

private:
    void readAvailable()
    {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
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

    FileDescriptor fd;
    std::string buffer;
    std::size_t start = 0;
    bool ended = false;
    bool open = false;
};

ShellResult::ShellResult(int code, ShellTimePoint start, ShellTimePoint end, std::string outPath, std::string errPath)
    : exitCode(code)
    , startTime(start)
    , endTime(end)
    , stdoutPath(std::move(outPath))
    , stderrPath(std::move(errPath))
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
    config.keepLogFiles = false;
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
    // Close-on-exec keeps the parent's ends out of every child, this one's and those of
    // later runs; the child's own ends lose the flag when they are moved onto 0, 1, 2.
    return Pipe::create(O_CLOEXEC);
}

Shell::Shell(const std::string& command, const ShellConfig& givenConfig)
{
    // A run that has been told to stop starts nothing more.
    Interruption::throwIfRequested();
    initConfig(givenConfig);
    openOutputFiles();
    try {
        startChild(command);
    } catch (...) {
        removeLogFilesUnlessKept();
        throw;
    }
}

void Shell::startChild(const std::string& command)
{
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
        throw SystemError(errno, "fork() failed!");
    }
    if (child == 0) {
        const int errorFd = config.mergeStderr ? outputPipe.writeEnd.get() : errorPipe.writeEnd.get();
        setupChildProcess(inputPipe.readEnd.get(), outputPipe.writeEnd.get(), errorFd, argv.data());
    }
    pid = child;

    try {
        childFd = openChildFd(pid);

        outputPipe.writeEnd.reset();
        FileDescriptor errorRead = config.mergeStderr ? FileDescriptor() : std::move(errorPipe.readEnd);
        errorPipe.readEnd.reset();
        errorPipe.writeEnd.reset();
        inputPipe.readEnd.reset();

        if (config.echo) {
            std::cerr << config.shellCommand << '\n' << command << '\n' << std::flush;
        }
        if (config.commandOnStdin) {
            writeIgnoringBrokenPipe(inputPipe.writeEnd.get(), command + '\n');
        }
        inputPipe.writeEnd.reset();

        initStreams(std::move(outputPipe.readEnd), std::move(errorRead));
        result = std::async(std::launch::async, [this] {
                     // Before the result is ready, so that a caller finds them gone.
                     const Finally removeLogs([this] { removeLogFilesUnlessKept(); });
                     try {
                         return monitor();
                     } catch (const Interrupted&) {
                         throw;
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
}

void Shell::initConfig(const ShellConfig& given)
{
    config = given;
    if (config.outputDir.empty()) {
        config.outputDir = systemTemporaryDirectory().string();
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
    // The names are predictable and the directory may be shared (the system's
    // temporary directory): a file or link planted there is never written through.
    // Close-on-exec keeps them out of every command, this one's and those of later runs.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    stdoutLog.reset(::open(stdoutPath.c_str(), flags, 0600));
    if (!stdoutLog) {
        throw SystemError::withReason(errno, fmt::format("Failed to open stdout file: {}", stdoutPath));
    }
    stderrLog.reset(::open(stderrPath.c_str(), flags, 0600));
    if (!stderrLog) {
        const int error = errno;
        if (!config.keepLogFiles) {
            ::unlink(stdoutPath.c_str());
        }
        throw SystemError::withReason(error, fmt::format("Failed to open stderr file: {}", stderrPath));
    }
}

void Shell::removeLogFilesUnlessKept() noexcept
{
    if (!config.keepLogFiles) {
        ::unlink(stdoutPath.c_str());
        ::unlink(stderrPath.c_str());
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
    // An ignored signal stays ignored across exec (the caller may ignore SIGPIPE), and
    // the signal mask survives it: the command starts with the defaults.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (argv[0] != nullptr) {
        ::execvp(argv[0], argv);
    }
    ::_exit(127);
}

void Shell::initStreams(FileDescriptor output, FileDescriptor error)
{
    // The loop reads whatever is there and never waits inside a read.
    if (::fcntl(output.get(), F_SETFL, ::fcntl(output.get(), F_GETFL) | O_NONBLOCK) != 0) {
        throw SystemError(errno, "fdopen() failed for stdout!");
    }
    stdoutStream = std::make_unique<LineReader>(std::move(output));
    if (!config.mergeStderr) {
        if (::fcntl(error.get(), F_SETFL, ::fcntl(error.get(), F_GETFL) | O_NONBLOCK) != 0) {
            throw SystemError(errno, "fdopen() failed for stderr!");
        }
        stderrStream = std::make_unique<LineReader>(std::move(error));
    }
}

void Shell::cleanupPipes()
{
    // A run cut short in the middle of a long line: what follows on the terminal and in
    // the log starts on a line of its own.
    if (config.echo && echoOpenLine != nullptr) {
        std::cerr << '\n' << std::flush;
    }
    echoOpenLine = nullptr;
    for (const auto& [stream, log] : {std::pair{stdoutStream.get(), &stdoutLog}, std::pair{stderrStream.get(), &stderrLog}}) {
        if (stream != nullptr && stream->lineOpen() && *log) {
            writeAll(log->get(), "\n", 1);
        }
    }
    stdoutStream.reset();
    stderrStream.reset();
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
    childFd.reset();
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
    pollfd fds[4];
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
    if (!reaped && childFd) {
        fds[count++] = pollfd{childFd.get(), POLLIN, 0};
    }
    // So does a signal that stops the run.
    if (const int wake = Interruption::descriptor(); wake >= 0) {
        fds[count++] = pollfd{wake, POLLIN, 0};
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
    // A signal that stops the run also ends the wait.
    waitForExit(waitBound(), Interruption::descriptor());
}

void Shell::drainOutput(std::chrono::nanoseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    struct Source {
        LineReader* reader;
        const FileDescriptor* log;
        std::string_view prefix;
        bool done;
    };
    Source sources[2] = {{stdoutStream.get(), &stdoutLog, config.mergeStderr ? "" : ":", !stdoutStream},
                         {stderrStream.get(), &stderrLog, "!", !stderrStream}};
    for (;;) {
        pollfd fds[2];
        nfds_t count = 0;
        for (Source& source : sources) {
            std::string line;
            while (!source.done) {
                const LineReader::Take taken = source.reader->take(line);
                if (taken == LineReader::Take::Line || taken == LineReader::Take::Piece) {
                    deliverLine(line, taken == LineReader::Take::Line, *source.log, source.prefix);
                } else {
                    source.done = taken == LineReader::Take::Ended;
                    break;
                }
            }
            if (!source.done) {
                fds[count++] = pollfd{source.reader->descriptor(), POLLIN, 0};
            }
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (count == 0 || left.count() <= 0) {
            return;
        }
        const timespec ts = pollTimeout(left);
        if (::ppoll(fds, count, &ts, nullptr) <= 0) {
            return;
        }
    }
}

void Shell::deliverLine(const std::string& text, bool lineEnds, const FileDescriptor& log, std::string_view prefix)
{
    if (config.echo) {
        // The pieces of a long line follow each other on the terminal as the command
        // wrote them. Only a line of the other stream (separate streams) breaks it; its
        // next piece then starts with its prefix again.
        if (echoOpenLine != nullptr && echoOpenLine != &log) {
            std::cerr << '\n';
            echoOpenLine = nullptr;
        }
        if (echoOpenLine == nullptr) {
            std::cerr << prefix;
        }
        std::cerr << text;
        if (lineEnds) {
            std::cerr << '\n';
        }
        std::cerr << std::flush;
        echoOpenLine = lineEnds ? nullptr : &log;
    }
    // bzip2 begins its complaints with an empty line: the reason is the first line that
    // says something (of a long line, its first piece).
    const bool blank = text.find_first_not_of(" \t\r") == std::string::npos;
    if (!firstErrorLine && !blank && (config.mergeStderr || &log == &stderrLog)) {
        firstErrorLine = text;
    }
    if (log) {
        // One write per line or piece, so each is in the file at once. A log that cannot
        // be written (a full disk) does not stop the command.
        if (lineEnds) {
            const std::string line = text + '\n';
            writeAll(log.get(), line.data(), line.size());
        } else {
            writeAll(log.get(), text.data(), text.size());
        }
    }
}

bool Shell::readLine(LineReader& stream, const FileDescriptor& log, std::string_view prefix)
{
    std::string text;
    const LineReader::Take taken = stream.take(text);
    if (taken == LineReader::Take::Line || taken == LineReader::Take::Piece) {
        deliverLine(text, taken == LineReader::Take::Line, log, prefix);
    }
    return taken != LineReader::Take::Ended;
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
    bool sessionStopped = false;
    int status = 0;

    for (;;) {
        if (!exited) {
            int s = 0;
            const pid_t r = ::waitpid(pid, &s, WNOHANG);
            if (r == pid) {
                exited = true;
                reaped = true;
                status = s;
                childFd.reset();
            } else if (r < 0 && errno == ECHILD) {
                exited = true;
                reaped = true;
                lost = true;
                childFd.reset();
            }
        }

        if (exited && config.stopSessionAtEnd && !sessionStopped) {
            sessionStopped = true;
            stopProcesses([this] { return liveSessionMembers(pid); }, std::chrono::seconds(2));
            // A process that started a session of its own may still hold the pipes:
            // what they hold now is taken, their end is not waited for.
            drainOutput(std::chrono::seconds(1));
            stdoutDone = true;
            stderrDone = true;
        }

        checkTimeout(stdoutDone, stderrDone);
        if (Interruption::requested()) {
            stopForInterruption();
        }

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
        ShellResult ended = config.keepLogFiles ? ShellResult(WEXITSTATUS(status), start, end, stdoutPath, stderrPath)
                                                : ShellResult(WEXITSTATUS(status), start, end, {}, {});
        ended.firstErrorLine = firstErrorLine.value_or("");
        return ended;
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
    childFd.reset();
    pid = -1;
}

bool Shell::waitForExit(std::chrono::nanoseconds bound, int wake)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
            return true;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left.count() <= 0) {
            return false;
        }
        // Without a process descriptor the end is looked for again in short steps. A
        // descriptor of -1 is skipped by ppoll.
        const auto step = childFd ? left : std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1));
        const timespec ts = pollTimeout(step);
        pollfd fds[2] = {{childFd.get(), POLLIN, 0}, {wake, POLLIN, 0}};
        if (::ppoll(fds, 2, &ts, nullptr) > 0 && (fds[1].revents & POLLIN) != 0) {
            return false;
        }
    }
}

void Shell::stopForInterruption()
{
    const int signalNumber = Interruption::signalNumber();
    // The child leads its own session: everything it started goes with it. SIGTERM
    // first, so that a build script can clean up after itself; what is still there after
    // the grace period, and whatever the child leaves behind, gets SIGKILL.
    constexpr std::chrono::seconds grace(2);
    if (!reaped && pid > 0) {
        signalSession(pid, SIGTERM);
        if (!waitForExit(grace, -1)) {
            signalSession(pid, SIGKILL);
        }
    }
    if (!reaped && pid > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    }
    if (pid > 0) {
        signalSession(pid, SIGKILL);
    }
    // What the child wrote while it stopped (a build script saying what it cleaned up)
    // still reaches the log and the echo; the pipes close once the session is gone.
    drainOutput(std::chrono::seconds(1));
    cleanupPipes();
    {
        std::lock_guard lock(timeMutex);
        endTime = now();
    }
    childFd.reset();
    pid = -1;
    throw Interrupted(signalNumber);
}

void stopProcesses(const std::function<std::vector<pid_t>()>& find, std::chrono::nanoseconds grace)
{
    for (const int number : {SIGTERM, SIGKILL}) {
        std::vector<pid_t> left = find();
        if (left.empty()) {
            return;
        }
        for (const pid_t process : left) {
            ::kill(process, number);
        }
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (!(left = find()).empty() && std::chrono::steady_clock::now() < deadline) {
            const timespec step = pollTimeout(std::chrono::milliseconds(10));
            ::nanosleep(&step, nullptr);
        }
        if (left.empty()) {
            return;
        }
    }
}

} // namespace Corvane
