#pragma once

#include "core/fileDescriptor.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace Corvane {

using ShellClock = std::chrono::system_clock;
using ShellTimePoint = std::chrono::time_point<ShellClock, std::chrono::nanoseconds>;

// Settings of one Shell run. Callers set only shellCommand, the three switches and
// whether the log files are kept.
struct ShellConfig {
    std::optional<std::chrono::nanoseconds> timeout;
    std::string shellCommand = "/bin/bash";
    bool echo = false;
    bool mergeStderr = true;
    bool commandOnStdin = true;
    std::string outputDir;
    std::string stdoutFileName;
    std::string stderrFileName;
    // When the command's own process ends, whatever it left running in its session is
    // stopped (SIGTERM, then SIGKILL after a grace period) and the output pipes are not
    // waited for beyond what they hold then; the result stays the command's own status.
    bool stopSessionAtEnd = false;
    // Off: the log files are removed once the run has ended, however it ended, and the
    // result names none.
    bool keepLogFiles = true;

    // The settings of one kind of run of the tools: the shell program and the three
    // switches, every other setting at its default, except that the log files are not
    // kept (the operation log and the terminal already carry the output).
    static ShellConfig make(std::string shellCommand, bool echo, bool mergeStderr, bool commandOnStdin);
};

// Outcome of a finished run; a non-zero exit code is a normal result.
struct ShellResult {
    ShellResult(int exitCode, ShellTimePoint startTime, ShellTimePoint endTime,
                std::string stdoutPath, std::string stderrPath);

    int exitCode;
    ShellTimePoint startTime;
    ShellTimePoint endTime;
    // Empty when the run's settings did not keep the log files.
    std::string stdoutPath;
    std::string stderrPath;
    // The first line that is not blank in the command's error output (in its one output
    // stream with mergeStderr), also when the log files are not kept: what a failed
    // command gave as its reason. Empty when it wrote none.
    std::string firstErrorLine;
};

// "[exitCode:N, elapsedTime: T unit]" and a newline; flushes the stream.
std::ostream& operator<<(std::ostream& out, const ShellResult& result);

// Makes a path or name one literal word of the POSIX shell.
std::string shellQuote(std::string_view text);

// Runs one command line through a shell in a child process of its own session. Owns
// the child, its pipes, the two log files and the monitoring thread, which logs and
// optionally echoes every output line and delivers the result (or the run's error)
// through `result`. Neither copied nor moved: the monitoring thread refers to it.
// Inside an InterruptGuard a signal ends the run at once: the child's whole session is
// stopped and the result is the Interrupted error; a Shell made after the signal does
// not start at all.
class Shell {
public:
    // The two ends of one pipe, read end first.
    using PipeGuard = Pipe;

    Shell(const std::string& command, const ShellConfig& config);
    ~Shell();

    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;
    Shell(Shell&&) = delete;
    Shell& operator=(Shell&&) = delete;

    static std::vector<std::string> splitShellCommand(const std::string& text);
    static std::string generateRandomName(const std::string& prefix);
    static PipeGuard createPipe();

    // Runs the command to its end: the result, or the run's error.
    static ShellResult run(const std::string& command, const ShellConfig& config);

    // Elapsed time of the run so far (or of the whole run once it has ended).
    std::chrono::nanoseconds getElapsedTime() const;

    std::shared_future<ShellResult> result;

private:
    // Reads one pipe without ever blocking and keeps the partial line that has not
    // seen its newline yet, up to a bound past which it is passed on in pieces; owns
    // the read end.
    class LineReader;

    void initConfig(const ShellConfig& given);
    // The constructor's work once the log files exist.
    void startChild(const std::string& command);
    // Creates both log files, never through a name that already exists or a link, and
    // readable by their owner only.
    void openOutputFiles();
    void removeLogFilesUnlessKept() noexcept;
    [[noreturn]] static void setupChildProcess(int inputFd, int outputFd, int errorFd, char* const* argv);
    void initStreams(FileDescriptor output, FileDescriptor error);
    void cleanupPipes();
    void abandonChild() noexcept;

    ShellResult monitor();
    std::pair<bool, bool> pollStreams(bool stdoutDone, bool stderrDone);
    bool readLine(LineReader& stream, const FileDescriptor& log, std::string_view prefix);
    // Logs and echoes a whole line, or a piece of a long one that goes on in the next.
    void deliverLine(const std::string& text, bool lineEnds, const FileDescriptor& log, std::string_view prefix);
    // Takes what the pipes still hold, up to their end or the bound.
    void drainOutput(std::chrono::nanoseconds bound);
    void waitForChildEnd();
    ShellResult collectChildStatus(int status);
    void killAndCleanup();
    void checkTimeout(bool stdoutDone, bool stderrDone);
    // A signal arrived: stops the child's session, reaps the child and throws Interrupted.
    [[noreturn]] void stopForInterruption();
    // Waits up to `bound` for the child's end without reaping it, or until `wake` (-1
    // for none) turns readable; true when the child ended.
    bool waitForExit(std::chrono::nanoseconds bound, int wake);
    // Bound of one wait: 100 ms, never past the deadline of the timeout.
    std::chrono::nanoseconds waitBound() const;
    bool timedOut() const;

    ShellConfig config;
    int pid = -1;
    // Becomes readable when the child ends, so the loop notices the end at once; empty
    // when the kernel offers no process descriptors or once the child is reaped.
    FileDescriptor childFd;
    bool reaped = false;
    // Each reader owns the read end of its pipe.
    std::unique_ptr<LineReader> stdoutStream;
    std::unique_ptr<LineReader> stderrStream;
    std::string stdoutPath;
    FileDescriptor stdoutLog;
    std::string stderrPath;
    FileDescriptor stderrLog;
    // The log of the stream whose long line the echo is in the middle of; null when
    // the echo stands at the start of a line.
    const FileDescriptor* echoOpenLine = nullptr;
    std::optional<ShellTimePoint> startTime;
    std::optional<ShellTimePoint> endTime;
    mutable std::mutex timeMutex;
    // Written and read on the monitoring thread only.
    std::optional<std::string> firstErrorLine;
};

// Stops the processes that `find` lists: SIGTERM first, so that each can clean up after
// itself, then SIGKILL to those it still lists after `grace`. After each signal it waits
// up to `grace` for `find` to list none.
void stopProcesses(const std::function<std::vector<pid_t>()>& find, std::chrono::nanoseconds grace);

} // namespace Corvane
