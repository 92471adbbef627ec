#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

// The one way the tests run a program: a real child process with its own process
// group, its standard output and error in files that can be read while it runs, its
// standard input from a text (optionally kept open), and a stop that never leaves it
// behind.
namespace Corvane::Test {

struct ProcessOptions {
    // The program and its arguments; a program without a slash is found through PATH.
    std::vector<std::string> argv;
    // Empty: the test's own working directory.
    std::filesystem::path workingDir;
    // Changes to the test's environment: a value sets the variable, no value removes it.
    std::map<std::string, std::optional<std::string>> environment;
    // Standard input. With keepInputOpen the input stays open after this text until
    // closeInput(), so a program that reads more waits for it.
    std::string input;
    bool keepInputOpen = false;
    // Standard error goes into the standard-output file, in the order written.
    bool mergeOutput = false;
    // Runs in the child just before exec; returning false ends the child with
    // preparationFailedStatus.
    std::function<bool()> prepare;
};

// Exit status of a child whose preparation before exec failed.
constexpr int preparationFailedStatus = 125;

struct ProcessResult {
    int exitCode = -1;     // when the program exited
    int signal = 0;        // when a signal ended it
    bool timedOut = false; // the wait gave up and killed it
    std::string out;
    std::string err;       // empty with mergeOutput
    // Largest resident size in KiB of the program and of the children it waited for,
    // as the kernel reports it at the reap.
    long peakResidentKiB = -1;

    bool exited() const { return signal == 0 && !timedOut; }
};

// Owns one running child and its output files. Destroying it while the child runs
// kills the child's process group and reaps it; the child also gets SIGKILL when the
// test process dies.
class Process {
public:
    explicit Process(ProcessOptions options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return child; }
    bool running();

    // Sends a signal to the child, or to its whole process group (as a terminal does).
    void signal(int number);
    void signalGroup(int number);

    void writeInput(const std::string& text);
    void closeInput();

    // What it has written so far.
    std::string out() const;
    std::string err() const;

    // Polls every millisecond until the condition holds; false when the time ran out
    // or the child ended first (the condition is tried once more then).
    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Until standard error (standard output with mergeOutput) holds the text.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Waits for the end; after `timeout` the process group is killed and the result
    // says timedOut.
    ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::minutes(5));

private:
    void reap(int status, const rusage& usage);
    void kill();

    std::filesystem::path scratch;
    bool merged = false;
    pid_t child = -1;
    int inputFd = -1;
    std::optional<int> status;
    long peakResidentKiB = -1;
};

// Starts the program and waits for its end.
ProcessResult runProcess(ProcessOptions options, std::chrono::milliseconds timeout = std::chrono::minutes(5));

// The process exists and has not ended: a zombie that waits for whoever inherited it
// counts as ended.
bool processRunning(pid_t pid);

struct ProcessEntry {
    pid_t pid = -1;
    std::string name; // the kernel's short name of the program ("tar")
};

// Live processes whose environment holds `entry` ("NAME=value") exactly. Given to one
// run only (a TMPDIR of its own), it finds whatever that run started and left behind,
// whichever session or parent they have now.
std::vector<ProcessEntry> processesWithEnvironment(const std::string& entry);

} // namespace Corvane::Test
