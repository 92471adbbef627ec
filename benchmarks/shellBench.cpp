// Cost of running a command through Shell against spawning the shell directly, what
// the monitoring thread costs while a child sleeps, and the peak memory of a run whose
// output comes in lines against the same bytes without a newline.
#include "core/shell.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Corvane::Shell;
using Corvane::ShellConfig;

namespace {

constexpr int runs = 200;

// The log files of every run go here and are removed with it.
class LogDir {
public:
    LogDir()
    {
        std::string pattern = (fs::temp_directory_path() / "shell-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path = pattern;
    }
    ~LogDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

void runShell(const LogDir& logs, bool onStdin)
{
    ShellConfig config;
    config.outputDir = logs.path.string();
    config.stdoutFileName = "out";
    config.stderrFileName = "err";
    config.commandOnStdin = onStdin;
    Shell shell("true", config);
    if (shell.result.get().exitCode != 0) {
        throw std::runtime_error("true failed");
    }
}

void spawnBashDirectly()
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/bash", "/bin/bash", "-c", "true", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("bash -c true failed");
    }
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <typename F>
double wallSeconds(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ShellTrueOnStdin(benchmark::State& state)
{
    LogDir logs;
    for (auto _ : state) {
        runShell(logs, true);
    }
}
BENCHMARK(BM_ShellTrueOnStdin)->Iterations(runs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellTrueDashC(benchmark::State& state)
{
    LogDir logs;
    for (auto _ : state) {
        runShell(logs, false);
    }
}
BENCHMARK(BM_ShellTrueDashC)->Iterations(runs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BashDashCDirect(benchmark::State& state)
{
    for (auto _ : state) {
        spawnBashDirectly();
    }
}
BENCHMARK(BM_BashDashCDirect)->Iterations(runs)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 runs each, interleaved in blocks so that machine noise hits both sides alike;
// "ratio" is what the runner costs relative to spawning bash itself (target: <= 1.5).
void BM_ShellAgainstDirectRatio(benchmark::State& state)
{
    LogDir logs;
    for (auto _ : state) {
        double shell = 0;
        double direct = 0;
        for (int block = 0; block < 10; ++block) {
            direct += wallSeconds([] {
                for (int i = 0; i < runs / 10; ++i) {
                    spawnBashDirectly();
                }
            });
            shell += wallSeconds([&] {
                for (int i = 0; i < runs / 10; ++i) {
                    runShell(logs, true);
                }
            });
        }
        state.counters["shell_ms"] = shell * 1e3;
        state.counters["direct_ms"] = direct * 1e3;
        state.counters["ratio"] = shell / direct;
    }
}
BENCHMARK(BM_ShellAgainstDirectRatio)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU time of the whole process while a child sleeps 2 s: the caller only waits, so
// this is what the monitoring loop spends.
void BM_SleepingChildCpu(benchmark::State& state)
{
    LogDir logs;
    for (auto _ : state) {
        ShellConfig config;
        config.outputDir = logs.path.string();
        const double before = cpuSeconds();
        Shell shell("sleep 2", config);
        shell.result.get();
        state.counters["monitor_cpu_ms"] = (cpuSeconds() - before) * 1e3;
    }
}
BENCHMARK(BM_SleepingChildCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Child mode: one run that echoes its output as cv-build does (to /dev/null here), then
// the peak resident size of this process in KiB on standard output.
int outputChild(const std::string& command)
{
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 2) < 0) {
        return 1;
    }
    if (Shell::run(command, ShellConfig::make("/bin/bash", true, true, true)).exitCode != 0) {
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%ld\n", usage.ru_maxrss);
    return 0;
}

std::string selfPath;

long childPeakKiB(const std::string& command)
{
    const std::string line = "'" + selfPath + "' --output-child \"" + command + "\"";
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("popen failed");
    }
    long kib = -1;
    if (std::fscanf(pipe, "%ld", &kib) != 1) {
        kib = -1;
    }
    if (pclose(pipe) != 0 || kib < 0) {
        throw std::runtime_error("output child failed");
    }
    return kib;
}

long medianPeakKiB(const std::string& command)
{
    std::vector<long> peaks;
    for (int round = 0; round < 3; ++round) {
        peaks.push_back(childPeakKiB(command));
    }
    std::sort(peaks.begin(), peaks.end());
    return peaks[1];
}

// Peak resident size (median of 3 runs, KiB) of a process whose Shell run echoes
// range(0) MiB of output: in 80-byte lines, and as one run without a newline.
void BM_OutputPeakMemory(benchmark::State& state)
{
    const std::string bytes = std::to_string(state.range(0) * 1024 * 1024);
    const std::string source = "head -c " + bytes + " /dev/zero | tr '\\\\0' x";
    for (auto _ : state) {
        const long lines = medianPeakKiB(source + " | fold -w 79");
        const long noNewline = medianPeakKiB(source);
        state.counters["lines_peak_KiB"] = static_cast<double>(lines);
        state.counters["no_newline_peak_KiB"] = static_cast<double>(noNewline);
        state.counters["ratio"] = static_cast<double>(noNewline) / static_cast<double>(lines);
    }
}
BENCHMARK(BM_OutputPeakMemory)->Arg(100)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--output-child") == 0) {
        try {
            return outputChild(argv[2]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    selfPath = fs::canonical("/proc/self/exe").string();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
