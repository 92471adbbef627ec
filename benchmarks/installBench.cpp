// Installing and uninstalling one package archive of many small files, measured side by
// side with what the same work costs with the plain tools: `tar -xjf` of the archive plus
// `cp -a` of its files tree for an install, `rm -rf` of the installed tree for an
// uninstall (both trees on disk first, as they are long after an install), and the tools'
// install put on stable storage as cvpm's is. Then what
// putting an install on stable storage costs: the same install steps with and without
// the flush of the installed files. Also the peak memory of one install of a larger
// archive, measured in a fresh process so that nothing of this driver is counted.
//
//   install-bench [files=10000] [rounds=5] [memoryFiles=50000]

#include "core/PackageFileTransaction.h"
#include "core/PackageManager.h"
#include "core/archive.h"
#include "core/tempDir.h"
#include "core/workingDirectory.h"
#include "core/writeback.h"

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Corvane::Linux::Package;
using Corvane::Linux::PackageFileTransaction;
using Corvane::Linux::PackageManager;
using Corvane::Linux::PkgConfig;
using Clock = std::chrono::steady_clock;

namespace {

std::string quote(const std::string& text)
{
    return Corvane::shellQuote(text);
}

void run(const std::string& command)
{
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

// Swallows what the core writes to standard error while it is being timed.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class QuietStderr {
public:
    QuietStderr()
        : previous(std::cerr.rdbuf(&sink))
    {
    }
    ~QuietStderr() { std::cerr.rdbuf(previous); }

private:
    NullBuffer sink;
    std::streambuf* previous;
};

// An archive of `count` files of about 100 bytes in directories of 100 files each.
fs::path makeArchive(const fs::path& work, const std::string& name, int count)
{
    const fs::path staging = work / ("staging-" + name);
    fs::create_directories(staging);
    std::ofstream(staging / "package.yml") << "name: " << name << "\nos: base\nversion: 1.0\narch: x64\n";
    for (int i = 0; i < count; ++i) {
        const fs::path dir = staging / "files/usr/share" / name / fmt::format("d{:03}", i / 100);
        if (i % 100 == 0) {
            fs::create_directories(dir);
        }
        std::ofstream(dir / fmt::format("f{:05}.txt", i)) << fmt::format("{:0>100}\n", i);
    }
    const fs::path archive = work / (name + "-1.0-x64.cvpm.tar.bz2");
    run("tar -cjf " + quote(archive.string()) + " -C " + quote(staging.string()) + " .");
    fs::remove_all(staging);
    return archive;
}

PkgConfig configFor(const fs::path& work)
{
    PkgConfig config;
    config.database = "/var/lib/cvpm/packages.db";
    config.shareDir = CORVANE_BENCH_SHARE_DIR;
    config.pkgRepoUrl = "http://127.0.0.1:9/";
    config.pkgRepoCachePath = (work / "cache").string();
    return config;
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

template <typename F>
double timed(F&& f)
{
    const auto start = Clock::now();
    f();
    return seconds(Clock::now() - start);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The steps of PackageManager::install for a package that is not installed yet, with or
// without the flush, so that the flush's cost shows on its own.
void installSteps(PackageManager& manager, const fs::path& archive, const fs::path& prefix, bool flush)
{
    const Corvane::TempDir tempDir("cvpm-");
    Corvane::WorkingDirectoryGuard workingDirectory(tempDir.path);
    // As install does on the root's file system: tar's data goes to disk while it runs.
    std::optional<Corvane::BackgroundWriteback> writeback;
    writeback.emplace(tempDir.path);
    const Corvane::ShellResult result =
        Corvane::Shell::run(Corvane::Linux::archiveExtractionCommand(archive), manager.makeShellConfig());
    writeback.reset();
    if (result.exitCode != 0) {
        throw std::runtime_error("extraction failed: " + archive.string());
    }
    Package package;
    package.load((tempDir.path / "package.yml").string());
    PackageFileTransaction files(prefix.string());
    const std::vector<std::string>& installed =
        files.installTree(tempDir.path / "files", PackageFileTransaction::TreeUse::consume);
    fs::remove_all(tempDir.path / "files");
    if (flush) {
        files.flush();
    }
    manager.saveIntoDb(package, installed);
    files.commit();
    workingDirectory.restore();
}

// Child mode: one install, then the peak resident size of this process in KiB on stdout.
int installOnce(const std::string& archive, const std::string& prefix, const std::string& work)
{
    PackageManager manager(configFor(work), false);
    manager.setInstallPrefix(prefix);
    {
        QuietStderr quiet;
        manager.install(archive, false);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::cout << usage.ru_maxrss << std::endl;
    return 0;
}

long peakMemoryKiB(const fs::path& self, const fs::path& archive, const fs::path& prefix, const fs::path& work)
{
    const std::string command = quote(self.string()) + " --install-once " + quote(archive.string()) + " " +
                                quote(prefix.string()) + " " + quote(work.string());
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("popen failed");
    }
    long kib = -1;
    if (fscanf(pipe, "%ld", &kib) != 1) {
        kib = -1;
    }
    if (pclose(pipe) != 0) {
        throw std::runtime_error("install child failed");
    }
    return kib;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        if (argc == 5 && std::string(argv[1]) == "--install-once") {
            return installOnce(argv[2], argv[3], argv[4]);
        }
        const int files = argc > 1 ? std::stoi(argv[1]) : 10000;
        const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
        const int memoryFiles = argc > 3 ? std::stoi(argv[3]) : 50000;

        char pattern[] = "/tmp/cvpm-install-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        const fs::path work = pattern;
        // Temporary directories and the runner's log files go below the work directory.
        fs::create_directories(work / "tmp");
        setenv("TMPDIR", (work / "tmp").c_str(), 1);
        const fs::path archive = makeArchive(work, "bench", files);

        std::vector<double> toolInstall, durableToolInstall, cvpmInstall, toolRemove, cvpmRemove;
        for (int round = 0; round < rounds; ++round) {
            const fs::path unpack = work / "unpack";
            const fs::path copy = work / "copy";
            fs::create_directories(unpack);
            fs::create_directories(copy);
            toolInstall.push_back(timed([&] {
                run("tar -xjf " + quote(archive.string()) + " -C " + quote(unpack.string()) + " && cp -a " +
                    quote((unpack / "files").string()) + "/. " + quote(copy.string()));
            }));
            fs::remove_all(unpack);
            run("sync");
            toolRemove.push_back(timed([&] { run("rm -rf " + quote(copy.string())); }));

            // The same, put on stable storage as cvpm puts an install: the unpacked copy
            // removed first, then one flush of the file system.
            fs::create_directories(unpack);
            fs::create_directories(copy);
            run("sync");
            durableToolInstall.push_back(timed([&] {
                run("tar -xjf " + quote(archive.string()) + " -C " + quote(unpack.string()) + " && cp -a " +
                    quote((unpack / "files").string()) + "/. " + quote(copy.string()) + " && rm -rf " +
                    quote(unpack.string()) + " && sync -f " + quote(copy.string()));
            }));
            fs::remove_all(copy);

            const fs::path prefix = work / "prefix";
            PackageManager manager(configFor(work), false);
            manager.setInstallPrefix(prefix.string());
            QuietStderr quiet;
            run("sync");
            cvpmInstall.push_back(timed([&] { manager.install(archive.string(), false); }));
            run("sync");
            cvpmRemove.push_back(timed([&] { manager.uninstall("bench"); }));
            fs::remove_all(prefix);
        }

        // With and without the flush in turns, each after a sync, so that neither is
        // charged with what the other or the set-up left to write.
        std::vector<double> withFlush, withoutFlush;
        for (int round = 0; round < std::max(rounds, 5); ++round) {
            for (const bool flush : {round % 2 == 0, round % 2 != 0}) {
                const fs::path prefix = work / "flush-prefix";
                PackageManager manager(configFor(work), false);
                manager.setInstallPrefix(prefix.string());
                QuietStderr quiet;
                manager.db();
                run("sync");
                (flush ? withFlush : withoutFlush).push_back(timed([&] { installSteps(manager, archive, prefix, flush); }));
                fs::remove_all(prefix);
            }
        }

        const double ti = median(toolInstall), ci = median(cvpmInstall);
        const double tr = median(toolRemove), cr = median(cvpmRemove);
        std::cout << fmt::format("files: {}, rounds: {} (medians)\n", files, rounds);
        std::cout << fmt::format("install:   cvpm {:.3f} s, tar -xjf + cp -a {:.3f} s, ratio {:.2f} (target <= 1.15)\n",
                                 ci, ti, ci / ti);
        const double td = median(durableToolInstall);
        std::cout << fmt::format("install, both on stable storage: cvpm {:.3f} s, tar -xjf + cp -a + sync -f {:.3f} s, "
                                 "ratio {:.2f}\n",
                                 ci, td, ci / td);
        std::cout << fmt::format("uninstall: cvpm {:.3f} s, rm -rf {:.3f} s, ratio {:.2f} (target <= 1.1)\n", cr, tr,
                                 cr / tr);
        const double fw = median(withFlush), fo = median(withoutFlush);
        std::cout << fmt::format("flush:     install with it {:.3f} s, without it {:.3f} s, ratio {:.2f} (target <= "
                                 "1.15), {} rounds\n",
                                 fw, fo, fw / fo, withFlush.size());

        const fs::path big = makeArchive(work, "big", memoryFiles);
        const long kib = peakMemoryKiB(fs::canonical("/proc/self/exe"), big, work / "big-prefix", work);
        std::cout << fmt::format("peak memory, install of {} files: {:.1f} MiB (target <= 32)\n", memoryFiles,
                                 static_cast<double>(kib) / 1024.0);
        fs::remove_all(work);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "install-bench: " << error.what() << std::endl;
        return 1;
    }
}
