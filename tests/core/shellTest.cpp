/*
 * Starts real child processes through Shell and checks what reaches the log files, the echo on
 * std::cerr, the result and the thrown error. A test typically builds a ShellConfig, changes the
 * fields it is about, and passes it with a command to run() or runError(), which wait for the end
 * of the run; the logs are then read back from a ScratchDir. A few tests hold the Shell object
 * themselves, because they look at the run while it is going on or at its destructor. Limits,
 * signal dispositions, the working directory and the environment belong to the whole process, so
 * the tests that change them put them back before going on.
 */
#include "core/shell.h"
#include "tests/common/testSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <pthread.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace Corvane;
using Corvane::Test::readFile;
using Corvane::Test::ScratchDir;

namespace {

// Log files go into a scratch directory so that the tests leave nothing behind.
ShellConfig scratchConfig(const ScratchDir& dir)
{
    // Fields not set here keep their defaults, and the tests rely on them: /bin/bash as the shell,
    // the command on standard input, standard error merged into standard output, and log files
    // that are kept.
    ShellConfig config;
    config.outputDir = dir.path().string();
    return config;
}

// Waits for the run through the future, so an error of the run is rethrown here, while a failure
// to start is thrown by the constructor. The result is copied into the return value before the
// local Shell is destroyed, so the caller holds nothing that belongs to it.
ShellResult run(const std::string& command, const ShellConfig& config)
{
    Shell shell(command, config);
    return shell.result.get();
}

// Covers both failures to start and failures of the run, since std::system_error and
// fs::filesystem_error derive from std::runtime_error. Other exceptions pass through and fail the
// test.
std::string runError(const std::string& command, const ShellConfig& config)
{
    try {
        run(command, config);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // A text instead of an exception lets a run that wrongly succeeds show up as an ordinary
    // mismatch in the caller's comparison.
    return "(no error)";
}

// Listing the directory needs a descriptor of its own, which is counted too. The number is
// therefore one too high, which cancels out as long as it is compared only with another result of
// this function.
std::size_t openDescriptorCount()
{
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST(CoreShellQuote, MakesOneLiteralWord)
{
    struct Row {
        std::string text;
        std::string quoted;
    };
    // Inside single quotes only the single quote itself needs care: the word is closed, an escaped
    // quote follows and a new quoted part opens, so it's becomes 'it'\''s'. Blanks, dollar signs,
    // backquotes, backslashes and newlines stay as they are.
    const std::vector<Row> rows = {
        {"", "''"},
        {"plain", "'plain'"},
        {"it's", "'it'\\''s'"},
        {"'", "''\\'''"},
        {"a b\t$HOME `id` \"q\" \\ *;|&", "'a b\t$HOME `id` \"q\" \\ *;|&'"},
        {"line\nbreak", "'line\nbreak'"},
    };
    ScratchDir dir;
    ShellConfig config = scratchConfig(dir);
    config.commandOnStdin = false;
    for (const auto& row : rows) {
        // Checks the exact spelling first; the run below checks that a real shell reads that
        // spelling back. printf repeats its format for each argument, so a text wrongly split into
        // a and b would print a|b| instead of a b|.
        EXPECT_EQ(shellQuote(row.text), row.quoted);
        // The shell must see exactly one word holding the text.
        const auto result = run("printf '%s|' " + shellQuote(row.text), config);
        EXPECT_EQ(result.exitCode, 0);
        // printf writes no newline at the end; the one expected here is added by the runner when
        // it logs an unfinished last line.
        EXPECT_EQ(readFile(result.stdoutPath), row.text + "|\n") << row.quoted;
    }
}

TEST(CoreShellSplit, WordsWithoutEmptyOnes)
{
    struct Row {
        std::string text;
        std::vector<std::string> words;
    };
    // Blanks, tabs and newlines all separate words, and runs of them count once. Text without
    // words gives an empty list, not a list with one empty word.
    const std::vector<Row> rows = {
        {"/bin/bash", {"/bin/bash"}},
        {"  /usr/sbin/chroot   /build\t/bin/bash   -e  ", {"/usr/sbin/chroot", "/build", "/bin/bash", "-e"}},
        {"", {}},
        {" \t\n ", {}},
        {"a\nb", {"a", "b"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Shell::splitShellCommand(row.text), row.words) << "'" << row.text << "'";
    }
}

TEST(CoreShellRandomName, PrefixAndDecimalUnsigned64)
{
    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i) {
        const std::string name = Shell::generateRandomName("stdout-");
        ASSERT_EQ(name.rfind("stdout-", 0), 0u);
        // The prefix "stdout-" is 7 characters long, so the rest must be the number alone.
        const std::string digits = name.substr(7);
        ASSERT_FALSE(digits.empty());
        // The largest unsigned 64-bit value, 18446744073709551615, has 20 digits. Some 20-digit
        // numbers are larger still, which is why std::stoull below must also accept the text
        // without an out-of-range error.
        ASSERT_LE(digits.size(), 20u);
        EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
        EXPECT_TRUE(digits == "0" || digits[0] != '0') << name;
        EXPECT_NO_THROW((void)std::stoull(digits)) << name;
        names.push_back(name);
    }
    // std::unique drops only neighbouring duplicates, so the names have to be sorted before an
    // unchanged end can show that all 50 differ.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

TEST(CoreShellResult, PrintedFormPicksUnitByTruncation)
{
    struct Row {
        int exitCode;
        long long nanoseconds;
        std::string printed;
    };
    // The unit is the largest one that fits at least once, and the rest is cut off, not rounded:
    // 999'999'999 ns is below one second and prints as 999 ms, and 1'999'999'999 ns prints as 1 s.
    // A negative time reaches none of the larger units and stays in nanoseconds.
    const std::vector<Row> rows = {
        {0, 0, "[exitCode:0, elapsedTime: 0 ns]\n"},
        {0, 999'999, "[exitCode:0, elapsedTime: 999999 ns]\n"},
        {0, 1'000'000, "[exitCode:0, elapsedTime: 1 ms]\n"},
        {0, 153'400'000, "[exitCode:0, elapsedTime: 153 ms]\n"},
        {3, 999'999'999, "[exitCode:3, elapsedTime: 999 ms]\n"},
        {0, 1'000'000'000, "[exitCode:0, elapsedTime: 1 s]\n"},
        {127, 1'999'999'999, "[exitCode:127, elapsedTime: 1 s]\n"},
        {0, -5'000'000, "[exitCode:0, elapsedTime: -5000000 ns]\n"},
    };
    // A fixed start keeps the rows independent of the clock; only the distance between start and
    // end enters the printed form.
    const ShellTimePoint start(std::chrono::nanoseconds(1'700'000'000'000'000'000));
    for (const auto& row : rows) {
        const ShellResult result(row.exitCode, start, start + std::chrono::nanoseconds(row.nanoseconds), "o", "e");
        std::ostringstream out;
        out << result;
        EXPECT_EQ(out.str(), row.printed);
    }
}

// What the child is given: its argument list and its standard input.
TEST(CoreShellRun, ArgumentsAndInputFollowCommandMode)
{
    struct Row {
        std::string label;
        std::string shellCommand;
        bool commandOnStdin;
        std::string command;
        std::string output;
    };
    // With printf as the "shell" the child shows its own arguments, each followed by a bar:
    // a|b|-c|echo x| means that the words of shellCommand come first, then -c and the command as
    // one argument. With cat it shows its standard input instead. An empty command adds neither -c
    // nor an empty argument, and in that mode cat would hang if its input were left open.
    const std::vector<Row> rows = {
        {"WordsThenDashC", "/usr/bin/printf   %s|   a  b ", false, "echo x", "a|b|-c|echo x|\n"},
        {"EmptyCommandAddsNothing", "/usr/bin/printf %s| a b", false, "", "a|b|\n"},
        {"StdinModeAddsNoArgument", "/usr/bin/printf %s| a b", true, "echo x", "a|b|\n"},
        {"StdinGetsCommandAndNewline", "/bin/cat", true, "echo 'x y'", "echo 'x y'\n"},
        {"DashCInputEndsAtOnce", "/bin/cat", false, "", ""},
        {"PathSearchForBareName", "bash", true, "echo found", "found\n"},
        {"DefaultShellReadsStdin", "/bin/bash", true, "echo \"$0\" $#; echo two", "/bin/bash 0\ntwo\n"},
    };
    ScratchDir dir;
    for (const auto& row : rows) {
        ShellConfig config = scratchConfig(dir);
        config.shellCommand = row.shellCommand;
        config.commandOnStdin = row.commandOnStdin;
        const auto result = run(row.command, config);
        EXPECT_EQ(result.exitCode, 0) << row.label;
        EXPECT_EQ(readFile(result.stdoutPath), row.output) << row.label;
    }
}

TEST(CoreShellRun, DefaultsLogToRandomFilesInTemporaryDirectory)
{
    // The default configuration is used on purpose here, so the logs land outside any scratch
    // directory and have to be removed by hand at the end.
    const auto result = run("echo out; echo err >&2", ShellConfig{});
    const fs::path out(result.stdoutPath);
    const fs::path err(result.stderrPath);
    EXPECT_EQ(out.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(err.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(out.filename().string().rfind("stdout-", 0), 0u);
    EXPECT_EQ(err.filename().string().rfind("stderr-", 0), 0u);
    // Both prefixes have 7 characters, so this compares the numbers alone: the two names are drawn
    // separately and do not share one number.
    EXPECT_NE(out.filename().string().substr(7), err.filename().string().substr(7));
    // Merged: both lines in the output log, the error log created and empty.
    EXPECT_EQ(readFile(out), "out\nerr\n");
    EXPECT_EQ(readFile(err), "");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_LE(result.startTime, result.endTime);
    fs::remove(out);
    fs::remove(err);
}

TEST(CoreShellRun, OutputDirCreatedAndGivenNamesUsedOwnerOnly)
{
    ScratchDir dir;
    const fs::path outputDir = dir / "logs/nested/deeper";
    ShellConfig config;
    config.outputDir = outputDir.string();
    config.stdoutFileName = "build.out";
    config.stderrFileName = "build.err";
    // Without this both lines would go into the output log and build.err would stay empty.
    config.mergeStderr = false;
    const auto result = run("echo new; echo bad >&2", config);
    EXPECT_EQ(result.stdoutPath, (outputDir / "build.out").string());
    EXPECT_EQ(result.stderrPath, (outputDir / "build.err").string());
    EXPECT_EQ(readFile(result.stdoutPath), "new\n");
    EXPECT_EQ(readFile(result.stderrPath), "bad\n");
    for (const auto& path : {result.stdoutPath, result.stderrPath}) {
        // The comparison is for equality, so a single group or other bit fails it. Logs can hold
        // whatever a command prints, which other users should not be able to read.
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write) << path;
    }
}

// Whatever already has a log file's name (the names are predictable, the directory may
// be shared) is neither truncated nor written through: the run does not start.
struct PlantedCase {
    const char* name;
    bool atStderr; // planted at the standard-error log's name, else at the output log's
    // Puts something at the log's own path. The second directory holds a file "target" with known
    // content and no entry "missing", so links can point at either.
    std::function<void(const fs::path& at, const fs::path& elsewhere)> plant;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlantedCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const PlantedCase& row, std::ostream* out)
{
    *out << row.name;
}

class CoreShellPlantedLogName : public testing::TestWithParam<PlantedCase> {};

TEST_P(CoreShellPlantedLogName, IsRefusedAndLeftAsItWas)
{
    const PlantedCase& row = GetParam();
    ScratchDir dir;
    const fs::path logs = dir / "logs";
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(logs);
    fs::create_directories(elsewhere);
    Corvane::Test::writeFile(elsewhere / "target", "precious\n", 0644);
    const fs::path planted = logs / (row.atStderr ? "run.err" : "run.out");
    row.plant(planted, elsewhere);
    // Recorded before the run, so that a link that was replaced or redirected can be told from one
    // left alone. Stays empty when no link was planted, which skips the check at the end.
    const auto linkTarget = fs::is_symlink(planted) ? fs::read_symlink(planted) : fs::path();
    // symlink_status looks at the entry itself. With a status that follows links, a link to
    // "target" would count as a file and be expected to hold "planted".
    const bool wasFile = fs::is_regular_file(fs::symlink_status(planted));

    ShellConfig config;
    config.outputDir = logs.string();
    config.stdoutFileName = "run.out";
    config.stderrFileName = "run.err";
    // Both streams need their own log here, because some cases plant at the error log's name.
    config.mergeStderr = false;
    std::string message = "(no error)";
    int code = 0;
    try {
        run("echo through; echo through >&2", config);
    } catch (const std::system_error& error) {
        message = error.what();
        code = error.code().value();
    }
    EXPECT_EQ(message, std::string(row.atStderr ? "Failed to open stderr file: " : "Failed to open stdout file: ") +
                           planted.string() + ": " + std::strerror(EEXIST));
    // EEXIST is expected for a file, a directory and a link alike, even a dangling one. That is
    // how open() behaves with O_CREAT and O_EXCL, which does not follow a link in the last part of
    // the path; a plain open would follow it and create or change the file behind it.
    EXPECT_EQ(code, EEXIST);

    EXPECT_EQ(readFile(elsewhere / "target"), "precious\n");
    // Would exist if the log had been created through the dangling link.
    EXPECT_FALSE(fs::exists(elsewhere / "missing"));
    if (!linkTarget.empty()) {
        EXPECT_EQ(fs::read_symlink(planted), linkTarget);
    }
    if (wasFile) {
        EXPECT_EQ(readFile(planted), "planted\n");
    }
}

// The last argument turns the case names into test names, so they must be unique and consist of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreShellPlantedLogName,
    testing::Values(
        PlantedCase{"FileAtTheOutputLog", false,
                    [](const fs::path& at, const fs::path&) { Corvane::Test::writeFile(at, "planted\n"); }},
        PlantedCase{"LinkToAFileAtTheOutputLog", false,
                    [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "target", at); }},
        PlantedCase{"DanglingLinkAtTheOutputLog", false,
                    [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "missing", at); }},
        PlantedCase{"DirectoryAtTheOutputLog", false, [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
        PlantedCase{"LinkToAFileAtTheErrorLog", true,
                    [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "target", at); }},
        PlantedCase{"DanglingLinkAtTheErrorLog", true,
                    [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "missing", at); }}),
    [](const testing::TestParamInfo<PlantedCase>& row) { return std::string(row.param.name); });

TEST(CoreShellRun, LogFilesThatCannotBeOpened)
{
    ScratchDir dir;
    Corvane::Test::writeFile(dir / "a-file", "");
    ShellConfig config = scratchConfig(dir);
    config.outputDir = (dir / "logs").string();
    // Longer than the 255 bytes that common Linux file systems allow for one name, so opening
    // fails with ENAMETOOLONG whatever the user's rights are, also for root.
    const std::string tooLong(300, 'x');

    // The message names the file and the system's reason; the error keeps errno.
    const auto openFailure = [&config] {
        try {
            // The logs are opened in the constructor, so the error comes from there and no result
            // has to be waited for. The configuration is captured by reference, so each call sees
            // the names set just before it.
            Shell shell("true", config);
        } catch (const std::system_error& error) {
            return std::make_pair(std::string(error.what()), error.code().value());
        }
        return std::make_pair(std::string("(no error)"), 0);
    };
    config.stdoutFileName = tooLong;
    EXPECT_EQ(openFailure(), std::make_pair("Failed to open stdout file: " + (dir / "logs" / tooLong).string() + ": " +
                                                std::strerror(ENAMETOOLONG),
                                            ENAMETOOLONG));

    config.stdoutFileName = "kept.out";
    config.stderrFileName = tooLong;
    EXPECT_EQ(openFailure(), std::make_pair("Failed to open stderr file: " + (dir / "logs" / tooLong).string() + ": " +
                                                std::strerror(ENAMETOOLONG),
                                            ENAMETOOLONG));
    // The output log is opened first, so it already exists when the error log fails. With logs
    // that are kept it stays behind; the test after this one covers the other setting.
    EXPECT_TRUE(fs::exists(dir / "logs/kept.out"));

    // A regular file stands where a parent directory is needed, so creating the output directory
    // fails before any log is opened. That is a filesystem_error, not the "Failed to open"
    // message.
    config.outputDir = (dir / "a-file/sub").string();
    EXPECT_THROW(Shell("true", config), fs::filesystem_error);
}

// The tools' kind of run keeps no log files, whichever way the run ends; the result
// then names none.
TEST(CoreShellRun, LogFilesNotKeptAreGoneWhenTheResultIsReady)
{
    struct Row {
        const char* label;
        std::string command;
        std::optional<std::chrono::nanoseconds> timeout;
        bool fails;
    };
    // Covers the ways a run can end: two give a result and two throw. In the last row exec lets
    // sleep take over the shell's process id, so the timeout hits sleep itself and no second
    // process is left holding the pipe.
    const Row rows[] = {
        {"success", "echo out; echo err >&2", std::nullopt, false},
        {"exit status", "echo out; exit 3", std::nullopt, false},
        {"killed by a signal", "echo out; kill -9 $$", std::nullopt, true},
        {"timed out", "echo out; exec sleep 30", std::chrono::milliseconds(200), true},
    };
    for (const Row& row : rows) {
        ScratchDir dir;
        // A configuration from make() does not keep its logs, unlike one built by default. The
        // third argument is the merging of standard error.
        ShellConfig config = ShellConfig::make("/bin/bash", false, true, true);
        config.outputDir = dir.path().string();
        config.timeout = row.timeout;
        try {
            const ShellResult result = run(row.command, config);
            EXPECT_FALSE(row.fails) << row.label;
            EXPECT_EQ(result.stdoutPath, "") << row.label;
            EXPECT_EQ(result.stderrPath, "") << row.label;
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(row.fails) << row.label << ": " << error.what();
        }
        // Checked directly after the result or the error has arrived: the removal must be finished
        // by then, not some time later.
        EXPECT_TRUE(fs::is_empty(dir.path())) << row.label;
    }

    // Also when the run cannot start after the first log file was made.
    ScratchDir dir;
    ShellConfig config = ShellConfig::make("/bin/bash", false, true, true);
    config.outputDir = dir.path().string();
    // The output log opens, then this name is refused. The file already made has to be removed on
    // this path too, although no child was ever started.
    config.stderrFileName = std::string(300, 'x');
    EXPECT_THROW(run("true", config), std::system_error);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The reason a failed command gives reaches the caller also without log files.
TEST(CoreShellRun, FirstErrorLineIsTheFirstThatSaysSomething)
{
    struct Row {
        const char* label;
        bool mergeStderr;
        std::string command;
        std::string firstErrorLine;
    };
    // Empty lines and lines of blanks are skipped. The exit status plays no part: the second row
    // ends with status 0 and still reports "first". When streams are separate only standard error
    // is searched; when merged, any line of the common stream can be the one.
    const Row rows[] = {
        {"merged: the first line of the one stream", true, "echo; echo '  '; echo first >&2; echo second; exit 2",
         "first"},
        {"separate: standard output does not count", false, "echo out; echo >&2; echo first >&2; echo second >&2",
         "first"},
        {"last line without a newline", true, "printf 'only'", "only"},
        {"nothing written", true, "exit 1", ""},
    };
    for (const Row& row : rows) {
        ScratchDir dir;
        ShellConfig config = ShellConfig::make("/bin/bash", false, row.mergeStderr, true);
        config.outputDir = dir.path().string();
        EXPECT_EQ(run(row.command, config).firstErrorLine, row.firstErrorLine) << row.label;
    }
}

TEST(CoreShellRun, SeparateStreamsLoggedAndEchoedWithPrefixes)
{
    ScratchDir dir;
    ShellConfig config = scratchConfig(dir);
    config.echo = true;
    config.mergeStderr = false;
    Corvane::Test::StderrCapture cerr;
    // Two pipes have no order between them, so the pause is what makes the output line arrive
    // before the error line.
    const auto result = run("echo out; sleep 0.05; echo err >&2", config);
    // The echo starts with the shell command and the command, one line each and without a prefix.
    // After them a colon marks standard output and an exclamation mark standard error; the logs
    // hold the lines without these marks.
    EXPECT_EQ(cerr.text(), "/bin/bash\necho out; sleep 0.05; echo err >&2\n:out\n!err\n");
    EXPECT_EQ(readFile(result.stdoutPath), "out\n");
    EXPECT_EQ(readFile(result.stderrPath), "err\n");
}

TEST(CoreShellRun, EchoGoesThroughReplacedCerrBufferInChildOrder)
{
    ScratchDir dir;
    ShellConfig config = scratchConfig(dir);
    config.echo = true;
    // The two blanks must reappear in the echo, which shows the text as configured and not the
    // words it is split into.
    config.shellCommand = "/bin/bash  -e";
    Corvane::Test::StderrCapture cerr;
    const auto result = run("echo one; echo two >&2; printf 'three'", config);
    // Merged streams share one pipe, so the child's own order is kept without any pause, and the
    // lines carry no prefix.
    EXPECT_EQ(cerr.text(), "/bin/bash  -e\necho one; echo two >&2; printf 'three'\none\ntwo\nthree\n");
    // The last line without a newline is still logged, the prefix never is.
    EXPECT_EQ(readFile(result.stdoutPath), "one\ntwo\nthree\n");
}

TEST(CoreShellRun, ManyLinesAtOnceAllDeliveredInOrder)
{
    ScratchDir dir;
    ShellConfig config = scratchConfig(dir);
    config.echo = true;
    Corvane::Test::StderrCapture cerr;
    // The output is 108,894 bytes, more than the 64 KiB a Linux pipe holds by default. It
    // therefore takes several reads, and lines can be cut at their borders and must be joined
    // again.
    const auto result = run("seq 1 20000", config);
    std::string expected;
    for (int i = 1; i <= 20000; ++i) {
        expected += std::to_string(i) + "\n";
    }
    EXPECT_EQ(readFile(result.stdoutPath), expected);
    EXPECT_EQ(cerr.text(), "/bin/bash\nseq 1 20000\n" + expected);
}

TEST(CoreShellRun, PartialLineDoesNotStallTheOtherStream)
{
    ScratchDir dir;
    ShellConfig config = scratchConfig(dir);
    config.mergeStderr = false;
    // A reader that waited for the partial line would leave the child blocked on a full
    // error pipe for ever; the timeout turns such a stall into a failure.
    config.timeout = std::chrono::seconds(60);
    const auto result =
        run("printf partial; for i in $(seq 1 30000); do echo error-line-$i >&2; done; echo ' end'", config);
    EXPECT_EQ(readFile(result.stdoutPath), "partial end\n");
    const std::string errors = readFile(result.stderrPath);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 30000);
    // "error-line-30000" and its newline are 17 characters. All the error lines together are about
    // 499 KB, far more than a pipe holds, so the child can finish only if the runner keeps reading
    // them while "partial" is still waiting for its end.
    EXPECT_EQ(errors.substr(errors.size() - 17), "error-line-30000\n");
}

// Lines far longer than what the runner holds at once (it passes them on in pieces):
// the echo and the log still carry every byte as written, with no newline added inside
// a line, and the last line without a newline still gets one.
TEST(CoreShellRun, LongLinesReachEchoAndLogWhole)
{
    ScratchDir dir;
    ShellConfig config = scratchConfig(dir);
    config.echo = true;
    // tr turns the zero bytes into one long line of letters, and later into carriage returns,
    // which have to pass through as ordinary bytes and not count as line ends.
    const std::string command = "head -c 300000 /dev/zero | tr '\\0' a; printf '\\nnext\\n'; "
                                "head -c 200001 /dev/zero | tr '\\0' '\\r'";
    Corvane::Test::StderrCapture cerr;
    const auto result = run(command, config);
    const std::string output = std::string(300000, 'a') + "\nnext\n" + std::string(200001, '\r') + "\n";
    // Compared as a plain condition, because EXPECT_EQ would print half a megabyte of text on a
    // mismatch.
    EXPECT_TRUE(readFile(result.stdoutPath) == output) << "the log differs";
    EXPECT_TRUE(cerr.text() == "/bin/bash\n" + command + "\n" + output) << "the echo differs";
}

// With separate streams a line of the other stream may come in the middle of a long
// line: every echoed line still starts with the prefix of its stream, and each log holds
// its stream's bytes as written.
TEST(CoreShellRun, LongLineBrokenByTheOtherStreamKeepsPrefixes)
{
    ScratchDir dir;
    ShellConfig config = scratchConfig(dir);
    config.echo = true;
    config.mergeStderr = false;
    Corvane::Test::StderrCapture cerr;
    // The pauses put the error line between the two halves of one output line of 300,000 bytes.
    // The last echo ends that line.
    const auto result = run("head -c 150000 /dev/zero | tr '\\0' o; sleep 0.2; echo err >&2; sleep 0.2; "
                            "head -c 150000 /dev/zero | tr '\\0' o; echo",
                            config);
    EXPECT_TRUE(readFile(result.stdoutPath) == std::string(300000, 'o') + "\n");
    EXPECT_EQ(readFile(result.stderrPath), "err\n");
    const std::string echoed = cerr.text();
    // Skips the two header lines: the inner find gives the first newline, the outer one the
    // second, and reading starts right behind it. This works because the command itself has no
    // newline.
    std::istringstream lines(echoed.substr(echoed.find('\n', echoed.find('\n') + 1) + 1));
    std::size_t outBytes = 0;
    int errLines = 0;
    for (std::string line; std::getline(lines, line);) {
        // Each echoed line has at least its prefix, and line[0] below needs that character.
        ASSERT_FALSE(line.empty());
        if (line[0] == '!') {
            EXPECT_EQ(line, "!err");
            ++errLines;
        } else {
            ASSERT_EQ(line[0], ':') << line.substr(0, 40);
            EXPECT_EQ(line.find_first_not_of('o', 1), std::string::npos);
            // Counts the bytes without the prefix. The number of pieces is left open; only their
            // sum must be the 300,000 bytes written.
            outBytes += line.size() - 1;
        }
    }
    EXPECT_EQ(outBytes, 300000u);
    EXPECT_EQ(errLines, 1);
}

TEST(CoreShellRun, ExitStatusSignalAndMissingProgram)
{
    struct Row {
        std::string label;
        std::string shellCommand;
        std::string command;
        int exitCode;       // when no error is expected
        std::string output; // of a result
        std::string error;  // empty when a result is expected
    };
    // A status the child returns itself is a result, whatever its value, while death by a signal
    // is an error. A program that cannot be started counts as the former, with 127 as shells use
    // it, and leaves both logs empty; a shell command of blanks alone has no program and ends the
    // same way.
    const std::vector<Row> rows = {
        {"NonZeroIsAResult", "/bin/bash", "echo going; exit 3", 3, "going\n", ""},
        {"KilledBySignal9", "/bin/bash", "kill -9 $$", 0, "", "Process killed by signal: 9"},
        {"KilledBySignal15", "/bin/bash", "kill -TERM $$", 0, "", "Process killed by signal: 15"},
        {"MissingProgramPath", "/no/such/shell -x", "echo never", 127, "", ""},
        {"MissingProgramName", "corvane-no-such-shell", "echo never", 127, "", ""},
        {"EmptyShellCommand", "   ", "echo never", 127, "", ""},
    };
    ScratchDir dir;
    for (const auto& row : rows) {
        ShellConfig config = scratchConfig(dir);
        config.shellCommand = row.shellCommand;
        if (row.error.empty()) {
            const auto result = run(row.command, config);
            EXPECT_EQ(result.exitCode, row.exitCode) << row.label;
            EXPECT_EQ(readFile(result.stdoutPath), row.output) << row.label;
            EXPECT_EQ(readFile(result.stderrPath), "") << row.label;
        } else {
            EXPECT_EQ(runError(row.command, config), row.error) << row.label;
        }
    }
}

// With SIGCHLD ignored the kernel reaps every child itself, so the runner never gets a
// status: the run must end with an error instead of waiting for a child that is gone.
TEST(CoreShellRun, ChildReapedElsewhereIsAbnormalEnd)
{
    // Changes the disposition for the whole process and restores the old one on leaving the scope,
    // also when an exception passes. Later runs could not obtain an exit status if the signal
    // stayed ignored.
    struct IgnoredChildSignal {
        struct sigaction previous {};
        IgnoredChildSignal()
        {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGCHLD, &ignore, &previous);
        }
        ~IgnoredChildSignal() { sigaction(SIGCHLD, &previous, nullptr); }
    };
    ScratchDir dir;
    ShellConfig config = scratchConfig(dir);
    // Only a guard against hanging: a runner that kept waiting reports the timeout.
    config.timeout = std::chrono::seconds(10);
    std::string error;
    {
        IgnoredChildSignal ignored;
        // The whole run lies inside the guard's scope, since runError returns only after the run
        // has ended.
        error = runError("echo gone", config);
    }
    EXPECT_EQ(error, "Abnormal child termination");
}

TEST(CoreShellRun, WritingIntoAShellThatQuitIsHarmless)
{
    ScratchDir dir;
    ShellConfig config = scratchConfig(dir);
    // The program never reads its input and a command larger than the pipe can hold
    // makes the write block until the program is gone: the write then always meets a
    // broken pipe.
    config.shellCommand = "/bin/true";
    // 1,048,576 bytes, against a default pipe capacity of 64 KiB on Linux.
    const std::string huge(1 << 20, 'x');
    const auto result = run(huge, config);
    EXPECT_EQ(result.exitCode, 0);

    // The same for a child that never becomes a program: the write fails again, but the exit
    // status must still be the 127 of the child and not an error about the input.
    config.shellCommand = "/no/such/program";
    EXPECT_EQ(run(huge, config).exitCode, 127);

    // The calling thread's mask is as before and no broken-pipe signal waits for it.
    sigset_t mask;
    // With a null set the first argument is ignored and the mask is only read, not changed.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));
    sigset_t pending;
    sigpending(&pending);
    // A signal blocked during the write and left pending would strike the caller as soon as it
    // unblocked it, far from the run that caused it.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(CoreShellRun, ChildRunsInOwnSessionWithInheritedEnvironmentAndDirectory)
{
    ScratchDir dir;
    ShellConfig config = scratchConfig(dir);
    // The working directory belongs to the process. Unless it is put back, later tests would run
    // in a directory that is removed with the ScratchDir.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    setenv("CORVANE_SHELL_TEST_VALUE", "inherited value", 1);
    // Fields 5 and 6 of the stat line: session id and controlling terminal.
    const auto result = run("read -r pid comm state ppid pgrp sid tty rest < /proc/$$/stat; "
                            "[ \"$sid\" = \"$$\" ] && echo own-session; echo tty=$tty; pwd; "
                            "echo \"$CORVANE_SHELL_TEST_VALUE\"",
                            config);
    fs::current_path(previous);
    unsetenv("CORVANE_SHELL_TEST_VALUE");
    EXPECT_EQ(readFile(result.stdoutPath),
              "own-session\ntty=0\n" + fs::canonical(dir.path()).string() + "\ninherited value\n");
}

TEST(CoreShellRun, TimeoutKillsChildAndKeepsLinesReadSoFar)
{
    ScratchDir dir;
    ShellConfig config = scratchConfig(dir);
    // Long enough for the shell to start and for its two lines to be read, and far shorter than
    // the 30 seconds of sleep.
    config.timeout = std::chrono::milliseconds(300);
    config.stdoutFileName = "timed.out";
    EXPECT_EQ(runError("echo $$; echo before; exec sleep 30", config), "Shell command timed out");
    const std::string log = readFile(dir / "timed.out");
    ASSERT_NE(log.find('\n'), std::string::npos);
    // The first logged line is the shell's process id. exec keeps that id, so it is also the id of
    // the sleep that the timeout has to kill.
    const pid_t child = static_cast<pid_t>(std::stol(log.substr(0, log.find('\n'))));
    EXPECT_EQ(log.substr(log.find('\n') + 1), "before\n");
    // Killed and reaped: the process id no longer names anything of ours.
    EXPECT_NE(kill(child, 0), 0);
}

TEST(CoreShellRun, RunEndsOnlyWhenChildAndOutputHaveEnded)
{
    struct Row {
        std::string label;
        std::string command;
        int exitCode;
        std::string output;
    };
    // The end of the output and the end of the child are separate events, and either may come
    // first. In the first row the pipes close 0.3 seconds before the exit status 4 exists; in the
    // second the shell is gone while a background process still writes "late".
    const std::vector<Row> rows = {
        {"ChildClosesOutputThenRuns", "echo first; exec >&- 2>&-; sleep 0.3; exit 4", 4, "first\n"},
        {"DescendantHoldsPipe", "(sleep 0.3; echo late) & echo early", 0, "early\nlate\n"},
        {"PartialLineThenPause", "printf 'par'; sleep 0.2; printf 'tial\\nnext'", 0, "partial\nnext\n"},
    };
    ScratchDir dir;
    for (const auto& row : rows) {
        const auto result = run(row.command, scratchConfig(dir));
        EXPECT_EQ(result.exitCode, row.exitCode) << row.label;
        EXPECT_EQ(readFile(result.stdoutPath), row.output) << row.label;
    }
}

// The log must be current while the command still runs: the child holds its second
// line back until the test has seen the first one in the log file.
TEST(CoreShellRun, LogFileHoldsEachLineWhileChildRuns)
{
    ScratchDir dir;
    ShellConfig config = scratchConfig(dir);
    config.stdoutFileName = "live.out";
    config.timeout = std::chrono::seconds(20); // guard only: a child left waiting is killed
    const fs::path marker = dir / "seen";
    Shell shell("echo first; while [ ! -e " + shellQuote(marker.string()) + " ]; do sleep 0.01; done; echo second",
                config);
    std::string seen;
    // Waits up to 1000 times 10 ms, about 10 seconds, which stays below the 20-second timeout, so
    // a missing line is reported here and not as a timeout.
    for (int i = 0; i < 1000 && seen != "first\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = readFile(dir / "live.out");
    }
    // Written before the check and whatever was seen, so the child can finish and get() below does
    // not have to wait for the timeout.
    Corvane::Test::writeFile(marker, "");
    EXPECT_EQ(seen, "first\n");
    EXPECT_EQ(shell.result.get().exitCode, 0);
    EXPECT_EQ(readFile(dir / "live.out"), "first\nsecond\n");
}

TEST(CoreShellRun, DestructorWaitsForRunningChild)
{
    ScratchDir dir;
    const fs::path marker = dir / "marker";
    {
        // Nobody asks for the result. Leaving the scope must block until the command is done, or
        // the marker would not be there yet when it is read.
        Shell shell("sleep 0.3; echo done > " + shellQuote(marker.string()), scratchConfig(dir));
    }
    EXPECT_EQ(readFile(marker), "done\n");
}

TEST(CoreShellRun, ResultReadableRepeatedlyAndElapsedMatches)
{
    ScratchDir dir;
    Shell shell("exit 5", scratchConfig(dir));
    // The future is shared: the copy and the original can both be read, and get() can be called
    // more than once, which a plain std::future does not allow.
    std::shared_future<ShellResult> copy = shell.result;
    const ShellResult first = shell.result.get();
    EXPECT_EQ(first.exitCode, 5);
    EXPECT_EQ(copy.get().exitCode, 5);
    EXPECT_EQ(shell.getElapsedTime(), first.endTime - first.startTime);
}

// Descriptor numbers in use, found without opening anything.
std::vector<int> descriptorsInUse()
{
    std::vector<int> used;
    for (int fd = 0; fd < 4096; ++fd) {
        // F_GETFD fails for a number that is not open and changes nothing for one that is. Listing
        // /proc/self/fd would open a descriptor and so disturb the very numbers being recorded.
        if (fcntl(fd, F_GETFD) != -1) {
            used.push_back(fd);
        }
    }
    return used;
}

// The n-th descriptor number that the next opens will get.
int nthFreeDescriptor(const std::vector<int>& used, int n)
{
    // n counts from zero, and new descriptors get the lowest free number. With 0, 1 and 2 in use,
    // n = 0 gives 3 and n = 2 gives 5. The count goes down only at free numbers, because the
    // second condition is not evaluated for a used one.
    for (int fd = 0;; ++fd) {
        if (std::find(used.begin(), used.end(), fd) == used.end() && n-- == 0) {
            return fd;
        }
    }
}

TEST(CoreShellRun, PipeThatCannotBeCreatedLeavesNoDescriptorOpen)
{
    ScratchDir dir;
    run("true", scratchConfig(dir)); // the one-time set-up of the library is done
    // The constructor opens the two log files, then the output, error and input pipes.
    for (int failingPipe = 0; failingPipe < 3; ++failingPipe) {
        const std::vector<int> before = descriptorsInUse();
        rlimit previous{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &previous), 0);
        rlimit lowered = previous;
        // The limit is one above the highest number allowed, so the descriptor with this number is
        // the first to be refused. For the second pipe with 0 to 2 in use: n = 4 gives 7, the logs
        // take 3 and 4, the first pipe 5 and 6, and the second pipe fails.
        lowered.rlim_cur = static_cast<rlim_t>(nthFreeDescriptor(before, 2 + 2 * failingPipe));
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const std::string error = runError("true", scratchConfig(dir));
        // Restored before anything is checked, so a failed expectation does not leave the
        // following runs with too few descriptors.
        setrlimit(RLIMIT_NOFILE, &previous);
        EXPECT_EQ(error, "pipe() failed!") << "pipe " << failingPipe;
        EXPECT_EQ(descriptorsInUse(), before) << "pipe " << failingPipe;
    }
}

// The log files are the parent's: the command writes only into its pipes.
TEST(CoreShellRun, CommandDoesNotGetTheLogFiles)
{
    ScratchDir dir;
    ShellConfig config = scratchConfig(dir);
    config.mergeStderr = false;
    // ls lists its own descriptors, which it inherited from the shell, with the files they lead
    // to. A log handed down by the parent would appear with its path in the scratch directory.
    const ShellResult result = run("ls -l /proc/self/fd", config);
    ASSERT_EQ(result.exitCode, 0);
    const std::string listing = readFile(result.stdoutPath);
    // Shows that the listing has real entries; on an empty one the check below would pass without
    // meaning anything.
    EXPECT_TRUE(Corvane::Test::contains(listing, " 0 -> ")) << listing;
    EXPECT_FALSE(Corvane::Test::contains(listing, dir.path().string())) << listing;
}

TEST(CoreShellRun, NoDescriptorLeftOpenAfterRuns)
{
    ScratchDir dir;
    // Warm up whatever the library opens once (random device, locale files).
    run("true", scratchConfig(dir));
    // Taken after the first run, so that what is opened once and kept does not count as a
    // leftover.
    const std::size_t before = openDescriptorCount();
    for (bool merge : {true, false}) {
        for (bool onStdin : {true, false}) {
            ShellConfig config = scratchConfig(dir);
            config.mergeStderr = merge;
            config.commandOnStdin = onStdin;
            run("echo x; echo y >&2", config);
        }
    }
    // The two failing ends follow, a timeout and a death by signal, since they leave the runner by
    // other ways than a normal exit and must close the same descriptors.
    ShellConfig config = scratchConfig(dir);
    config.timeout = std::chrono::milliseconds(50);
    runError("sleep 5", config);
    runError("kill -9 $$", scratchConfig(dir));
    EXPECT_EQ(openDescriptorCount(), before);
}

} // namespace
