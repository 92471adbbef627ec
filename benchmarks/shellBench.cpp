// Cost of running a command through Shell against spawning the shell directly, and
// what the monitoring thread costs while a child sleeps.
#include "core/shell.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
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

} // namespace

BENCHMARK_MAIN();
