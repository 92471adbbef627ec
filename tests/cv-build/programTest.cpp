// The cv-build program end to end with stand-in build-filesystem scripts: which
// scripts run, in which order, with which arguments, and how each failure is reported.
#include "tests/cv-build/cvBuildTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace Corvane::Test;
using namespace Corvane::Test::CvBuild;

namespace {

// A configuration directory whose share directory holds recording stand-ins.
struct StandInSetup {
    // The members are initialised in the order they are declared: dir, then scripts inside it,
    // then files, which needs both. Moving a declaration would make this list read a member that
    // does not exist yet.
    StandInSetup() : scripts(dir / "share"), files(ConfigFiles::below(dir.path(), scripts.shareDir, "build fs"))
    {
        // The blank in the path makes every case that runs the preparation also check that the
        // path arrives as one argument.
        files.templatePath = "tmpl x";
        fs::create_directories(dir / "sources");
        // Writes the settings as they stand now. A case that changes `files` afterwards has to
        // call write again, or cv-build reads the old values.
        files.write(configDir());
    }

    fs::path configDir() const { return dir / "config"; }

    // Fills the placeholders from the current settings, so "[{tmpl}]" becomes "[tmpl x]" unless a
    // case has set another template path. It must therefore be called after the case's setup has
    // run.
    std::string expand(std::string text) const
    {
        const std::vector<std::pair<std::string, std::string>> names = {
            {"{work}", files.workDir}, {"{tmpl}", files.templatePath}, {"{sources}", files.packageSources},
            {"{config}", configDir().string()}, {"{dir}", dir.path().string()}};
        for (const auto& [name, value] : names) {
            // The search goes on behind the inserted value, so a value that contains its own
            // placeholder cannot make the loop endless.
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
                text.replace(at, name.size(), value);
            }
        }
        return text;
    }

    // Declared first, so the directory is there before the other members use it and is destroyed
    // after them.
    ScratchDir dir{"cvbuild-program-"};
    StandInScripts scripts;
    ConfigFiles files;
};

// The calls of a build mode that both prepares and tears down its build filesystem. They stay
// unexpanded here because the paths differ from one StandInSetup to the next.
const std::vector<std::string> fullCycle = {"prepare-build-fs [{tmpl}] [{work}]", "mount-build-chroot [{work}]",
                                            "umount-build-chroot [{work}]", "clean-build-fs [{work}]"};

// One run of cv-build and what it must leave behind. The arguments, calls, error and errorLines
// may hold placeholders for StandInSetup::expand; workingDir is used as it is. Members from
// `error` on have defaults, so a case can stop after its calls.
struct ProgramCase {
    std::string name;
    std::vector<std::string> arguments;
    std::function<void(StandInSetup&)> setup;
    std::string workingDir; // relative to the scratch directory
    std::vector<std::string> calls;
    std::string error = {}; // the reported message; empty for success
    std::vector<std::string> errorLines = {}; // other texts standard error must hold
    bool errorIsPrefix = false;          // `error` is only the start of the message
};

using Corvane::Test::CvBuild::PrintTo;

void noSetup(StandInSetup&) {}

// Puts a package source directory at a path relative to the scratch directory, not to the package
// sources, so that a case can also place a package outside them.
void withPackage(StandInSetup& s, const std::string& relative, const std::string& yml)
{
    writePackageSource(s.dir / relative, yml, "#!/bin/bash\nexit 0\n");
}

class CvBuildProgram : public testing::TestWithParam<ProgramCase> {};

// Runs the case's setup, then expands its texts, starts cv-build once and compares the recorded
// script calls, both output streams and the exit code. A failure must exit with 1 and end standard
// error with its message and the help hint.
TEST_P(CvBuildProgram, RunsTheScriptsAndReports)
{
    const auto& c = GetParam();
    StandInSetup s;
    // Has to come before any expand: a setup may change workDir or templatePath, and with them
    // what {work} and {tmpl} stand for.
    c.setup(s);
    std::vector<std::string> arguments;
    for (const auto& argument : c.arguments) {
        arguments.push_back(s.expand(argument));
    }
    const ProcessResult run = runCvBuild(s.dir / c.workingDir, arguments);

    std::vector<std::string> expectedCalls;
    for (const auto& call : c.calls) {
        expectedCalls.push_back(s.expand(call));
    }
    // Compares the whole list in order, so a case with empty calls demands that no script ran at
    // all.
    EXPECT_EQ(s.scripts.calls(), expectedCalls);
    EXPECT_EQ(run.out, "");
    if (c.error.empty()) {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err.find("Error: "), std::string::npos) << run.err;
    } else {
        EXPECT_EQ(run.exitCode, 1);
        // Takes the last "Error: " and everything behind it, so earlier output does not matter
        // while extra text after the report fails the exact comparison below.
        const auto at = run.err.rfind("Error: ");
        ASSERT_NE(at, std::string::npos) << run.err;
        const std::string report = run.err.substr(at);
        const std::string expected = "Error: " + s.expand(c.error);
        if (c.errorIsPrefix) {
            // With position 0, rfind can only match at the start, which makes this a test for a
            // prefix. The end is checked on its own, leaving the system's wording in between free.
            EXPECT_EQ(report.rfind(expected, 0), 0u) << report;
            EXPECT_TRUE(report.ends_with("\nUse --help for help.\n")) << report;
        } else {
            EXPECT_EQ(report, expected + "\nUse --help for help.\n");
        }
    }
    // Checked for successes and failures alike, as a report line can matter in either.
    for (const auto& line : c.errorLines) {
        EXPECT_NE(run.err.find(s.expand(line)), std::string::npos) << "missing: " << line << "\n" << run.err;
    }
}

const std::string e1 = "E1: option '--config' requires a value";

// Runs that must succeed; what sets them apart is mostly which scripts they call. --keep-build-fs
// leaves out the last two calls of the full cycle, while --existing-build-fs leaves out the
// preparation as well and only mounts. The mount and unmount modes call their one script even when
// --build-all is given too.
INSTANTIATE_TEST_SUITE_P(
    Modes, CvBuildProgram,
    testing::Values(
        ProgramCase{"BuildAllWithNothingToBuild", {"-c", "{config}", "--build-all"}, noSetup, "", fullCycle, "",
                    {"Build report [R1]: 0 package(s) will be built\n"}},
        ProgramCase{"KeepBuildFsSkipsTeardown",
                    {"--config", "{config}", "--build-all", "--keep-build-fs"},
                    noSetup,
                    "",
                    {"prepare-build-fs [{tmpl}] [{work}]", "mount-build-chroot [{work}]"},
                    ""},
        ProgramCase{"ExistingBuildFsOnlyMounts",
                    {"--config={config}", "--build-all", "--existing-build-fs"},
                    noSetup,
                    "",
                    {"mount-build-chroot [{work}]"},
                    ""},
        ProgramCase{"MountMode", {"-c", "{config}", "--mount-build-fs"}, noSetup, "", {"mount-build-chroot [{work}]"}, ""},
        ProgramCase{"MountModeBeatsBuildAll",
                    {"--build-all", "--mount-build-fs", "--keep-dist", "-c", "{config}"},
                    noSetup,
                    "",
                    {"mount-build-chroot [{work}]"},
                    ""},
        ProgramCase{"UnmountModeBeatsBuildAll",
                    {"-c", "{config}", "--build-all", "--unmount-build-fs"},
                    noSetup,
                    "",
                    {"umount-build-chroot [{work}]"},
                    ""},
        ProgramCase{"ConfigFromWorkingDirectoryByDefault",
                    {"--build-all"},
                    [](StandInSetup& s) { s.files.write(s.dir / "config"); },
                    "",
                    fullCycle,
                    ""},
        ProgramCase{"UnknownOptionsAndWordsAreIgnored",
                    {"--frobnicate", "word", "-c", "{config}", "stray", "--build-all"},
                    noSetup,
                    "",
                    fullCycle,
                    ""},
        ProgramCase{"RelativeShareDirFromWhereItStarts",
                    {"-c", "{config}", "--build-all"},
                    [](StandInSetup& s) {
                        s.files.shareDir = "share";
                        s.files.write(s.configDir());
                    },
                    "",
                    fullCycle,
                    ""},
        ProgramCase{"BlankAndQuoteReachScriptsAsOneWord",
                    {"-c", "{config}", "--build-all"},
                    [](StandInSetup& s) {
                        // The quote, the blanks and the command substitution would each change the
                        // recorded arguments if a shell interpreted them. The expected call holds
                        // the literal text, that is "[$(touch injected) 'x']" for the template.
                        s.files.workDir = (s.dir / "it's a fs").string();
                        s.files.templatePath = "$(touch injected) 'x'";
                        s.files.write(s.configDir());
                    },
                    "",
                    fullCycle,
                    ""}),
    RowName());

// Runs that must fail. The calls show how far each one got: none when the options or the
// configuration are refused, a part of the cycle when a script fails, and the full cycle when the
// error comes after mounting and the teardown still follows.
INSTANTIATE_TEST_SUITE_P(
    Failures, CvBuildProgram,
    testing::Values(
        ProgramCase{"ValuelessConfigAtEnd", {"--build-all", "--config"}, noSetup, "", {}, e1},
        ProgramCase{"ValuelessConfigBeforeOption", {"-c", "--build-all"}, noSetup, "", {}, e1},
        ProgramCase{"EmptyConfigDir", {"--config=", "--build-all"}, noSetup, "", {}, e1},
        ProgramCase{"MissingBuildYmlEvenForUnmount",
                    {"-c", "{config}", "--unmount-build-fs"},
                    [](StandInSetup& s) { fs::remove(s.configDir() / "build.yml"); },
                    "",
                    {},
                    "bad file: {config}/build.yml"},
        ProgramCase{"MissingPkgYml",
                    {"-c", "{config}", "--mount-build-fs"},
                    [](StandInSetup& s) { fs::remove(s.configDir() / "pkg.yml"); },
                    "",
                    {},
                    "bad file: {config}/pkg.yml"},
        ProgramCase{"BuildYmlWithoutSection",
                    {"-c", "{config}", "--build-all"},
                    [](StandInSetup& s) { writeFile(s.configDir() / "build.yml", "packageRepo: r\n"); },
                    "",
                    {},
                    "Missing required section 'buildFs' in {config}/build.yml"},
        ProgramCase{"EmptyTemplate",
                    {"-c", "{config}", "--build-all"},
                    [](StandInSetup& s) {
                        s.files.templatePath = "";
                        s.files.write(s.configDir());
                    },
                    "",
                    {},
                    "Missing required field 'template' in {config}/build.yml (the value is empty)"},
        ProgramCase{"DangerousWorkDir",
                    {"-c", "{config}", "--build-all"},
                    [](StandInSetup& s) {
                        // The message names '/usr' without the blanks, so the check sees the
                        // trimmed path. The empty list of calls shows that it comes before any
                        // script could touch that directory.
                        s.files.workDir = " /usr ";
                        s.files.write(s.configDir());
                    },
                    "",
                    {},
                    "Refusing to operate on dangerous path: '/usr'"},
        ProgramCase{"PrepareFails",
                    {"-c", "{config}", "--build-all"},
                    [](StandInSetup& s) { s.scripts.failWith("prepare-build-fs", 7); },
                    "",
                    {"prepare-build-fs [{tmpl}] [{work}]"},
                    "prepare-build-fs failed with exit code 7"},
        ProgramCase{"MountFailsWithoutTeardown",
                    {"-c", "{config}", "--build-all"},
                    [](StandInSetup& s) { s.scripts.failWith("mount-build-chroot", 3); },
                    "",
                    {"prepare-build-fs [{tmpl}] [{work}]", "mount-build-chroot [{work}]"},
                    "mount-build-chroot failed with exit code 3"},
        ProgramCase{"UnmountModeFails",
                    {"-c", "{config}", "--unmount-build-fs"},
                    [](StandInSetup& s) { s.scripts.failWith("umount-build-chroot", 2); },
                    "",
                    {"umount-build-chroot [{work}]"},
                    "umount-build-chroot failed with exit code 2"},
        ProgramCase{"MissingSourcesTearsDown",
                    {"-c", "{config}", "--build-all"},
                    [](StandInSetup& s) { fs::remove(s.files.packageSources); },
                    "",
                    fullCycle,
                    "Package sources directory does not exist: '{sources}'"},
        ProgramCase{"MissingSourcesKeptBuildFs",
                    {"-c", "{config}", "--build-all", "--keep-build-fs"},
                    [](StandInSetup& s) { fs::remove(s.files.packageSources); },
                    "",
                    {"prepare-build-fs [{tmpl}] [{work}]", "mount-build-chroot [{work}]"},
                    "Package sources directory does not exist: '{sources}'"},
        ProgramCase{"FailedUnmountReplacesTheError",
                    {"-c", "{config}", "--build-all"},
                    [](StandInSetup& s) {
                        // Two errors in one run: the missing sources come first, then the teardown
                        // fails. Only the later one is reported, and clean-build-fs is not called
                        // on a build filesystem that may still be mounted.
                        fs::remove(s.files.packageSources);
                        s.scripts.failWith("umount-build-chroot", 4);
                    },
                    "",
                    {"prepare-build-fs [{tmpl}] [{work}]", "mount-build-chroot [{work}]",
                     "umount-build-chroot [{work}]"},
                    "umount-build-chroot failed with exit code 4"},
        ProgramCase{"CleanFailsAfterSuccess",
                    {"-c", "{config}", "--build-all"},
                    [](StandInSetup& s) { s.scripts.failWith("clean-build-fs", 5); },
                    "",
                    fullCycle,
                    "clean-build-fs failed with exit code 5"},
        ProgramCase{"NoPackageInWorkingDirectory", {"-c", "{config}"}, noSetup, "", fullCycle, "bad file: package.yml"},
        ProgramCase{"MissingDependencySource",
                    {"-c", "{config}"},
                    [](StandInSetup& s) {
                        withPackage(s, "sources/os/base/app", packageYaml("app", "1.0", {"missing"}));
                    },
                    "sources/os/base/app",
                    fullCycle,
                    "E2: dependency source directory does not exist for 'missing' at '{sources}/os/base/missing'"},
        ProgramCase{"DependencyIsLookedForUnderTheDependentsOs",
                    {"-c", "{config}"},
                    [](StandInSetup& s) {
                        // app lies outside the package sources and names "desk" as its os. lib
                        // exists under os/base, yet the lookup goes to os/desk/lib and fails, so
                        // neither app's own place nor another os is searched.
                        withPackage(s, "elsewhere/app", packageYaml("app", "1.0", {"lib"}, "desk"));
                        withPackage(s, "sources/os/base/lib", packageYaml("lib", "1.0"));
                    },
                    "elsewhere/app",
                    fullCycle,
                    "E2: dependency source directory does not exist for 'lib' at '{sources}/os/desk/lib'"},
        ProgramCase{"DependencyWithoutPackageYml",
                    {"-c", "{config}", "--existing-build-fs"},
                    [](StandInSetup& s) {
                        withPackage(s, "sources/os/base/app", packageYaml("app", "1.0", {"lib"}));
                        // Makes the dependency's directory without a package.yml; with no
                        // directory at all the run would end in E2 instead of E3.
                        fs::create_directories(s.dir / "sources/os/base/lib/src");
                    },
                    "sources/os/base/app",
                    {"mount-build-chroot [{work}]"},
                    "E3: package.yml does not exist for dependency 'lib' at '{sources}/os/base/lib/package.yml'"},
        ProgramCase{"PipeInSrc",
                    {"-c", "{config}"},
                    [](StandInSetup& s) {
                        withPackage(s, "sources/os/base/piped", packageYaml("piped", "1.0"));
                        // A FIFO is neither a regular file nor a directory, so copying src fails.
                        // The expected error stops at "reason: " because the rest is not fixed
                        // here, and the extra lines show that the build step had begun. ASSERT_EQ
                        // can stand in this lambda because it returns void.
                        ASSERT_EQ(::mkfifo((s.dir / "sources/os/base/piped/src/fifo").c_str(), 0644), 0);
                    },
                    "sources/os/base/piped",
                    fullCycle,
                    "copyFiles error:\nwas copying 'src' -> '{work}/pkg-build/build/src'\n"
                    "fail while copying file '{sources}/os/base/piped/src/fifo'\nreason: ",
                    {"Build report [R2]: package build failed: piped\n", "building...\npwd1 : {sources}/os/base/piped\n"},
                    true},
        ProgramCase{"MissingSrc",
                    {"-c", "{config}"},
                    [](StandInSetup& s) {
                        withPackage(s, "sources/os/base/nosrc", packageYaml("nosrc", "1.0"));
                        // fs::remove deletes a directory only when it is empty, as the src made by
                        // withPackage is.
                        fs::remove(s.dir / "sources/os/base/nosrc/src");
                    },
                    "sources/os/base/nosrc",
                    fullCycle,
                    "filesystem error: ",
                    {"Build report [R2]: package build failed: nosrc\n"},
                    true}),
    RowName());

// A signal during a build mode ends it as a failure: a pause ends at once, a
// build-filesystem script that is running finishes, the build filesystem is torn down
// and the signal is reported.
struct SignalCase {
    std::string name;
    std::string heldScript; // waits while the signal comes; none: the pause before building
    // Without a package nothing is announced and there is no pause, so the run goes from mounting
    // straight to unmounting.
    bool packageToBuild;
    int signal;
    bool toGroup; // to cv-build's process group, as a terminal sends it
    std::string signalName;
    std::vector<std::string> absent; // texts standard error must not hold
};

class CvBuildProgramSignal : public testing::TestWithParam<SignalCase> {};

// Brings cv-build to a known point, the pause or a held script, sends the signal there and then
// lets the run end by itself. Whatever the point, the full cycle of scripts must have run and the
// signal's name must stand in the final error.
TEST_P(CvBuildProgramSignal, TearsTheBuildFsDownAndReportsIt)
{
    const auto& c = GetParam();
    StandInSetup s;
    if (c.packageToBuild) {
        withPackage(s, "sources/os/base/app", packageYaml("app", "1.0"));
    }
    if (!c.heldScript.empty()) {
        // Must be set before cv-build starts, or the script could run through before the signal is
        // sent.
        s.scripts.hold(c.heldScript);
    }
    Process cvBuild(cvBuildOptions(s.dir.path(), {"-c", s.configDir().string(), "--build-all"}));
    if (c.heldScript.empty()) {
        // This line appears when the pause begins, so the signal falls into the pause and not into
        // the start of the program.
        ASSERT_TRUE(cvBuild.waitForOutput("Start in 5 seconds\n")) << cvBuild.err();
    } else {
        const fs::path held = s.scripts.heldFile(c.heldScript);
        // The held script writes its process id into this file. Waiting for the newline as well as
        // the file keeps the test from reading a number that is only half written.
        ASSERT_TRUE(cvBuild.waitUntil([&] { return fs::exists(held) && readFile(held).ends_with("\n"); }))
            << cvBuild.err();
    }
    if (c.toGroup) {
        cvBuild.signalGroup(c.signal);
    } else {
        cvBuild.signal(c.signal);
    }
    if (!c.heldScript.empty()) {
        // Time for the run to stop the script, were it allowed to; then let it finish.
        const pid_t script = std::stoi(readFile(s.scripts.heldFile(c.heldScript)));
        // Here running into the time limit is the good outcome: waitUntil returns false when the
        // script is still there after 300 milliseconds. This check has to precede release, after
        // which the script may end at any moment.
        EXPECT_FALSE(cvBuild.waitUntil([&] { return !processRunning(script); }, std::chrono::milliseconds(300)))
            << "the script was stopped";
        s.scripts.release(c.heldScript);
    }
    const ProcessResult run = cvBuild.wait();

    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(run.err.ends_with("Error: Interrupted by " + c.signalName + "\nUse --help for help.\n")) << run.err;
    std::vector<std::string> expectedCalls;
    for (const auto& call : fullCycle) {
        expectedCalls.push_back(s.expand(call));
    }
    // Also holds for a signal during mounting: that script finishes first, and then the build
    // filesystem is unmounted and cleaned as usual.
    EXPECT_EQ(s.scripts.calls(), expectedCalls);
    if (!c.heldScript.empty()) {
        // The recorded calls alone would not tell a script that finished from one that was stopped
        // halfway.
        EXPECT_TRUE(fs::exists(s.scripts.finishedFile(c.heldScript))) << c.heldScript << " did not finish";
    }
    for (const auto& text : c.absent) {
        EXPECT_FALSE(contains(run.err, text)) << text << "\n" << run.err;
    }
}

// The absent texts fix where the run breaks off: a signal in the pause must come before
// "building...", one during mounting before the build report. When the signal arrives during
// unmounting nothing was left to build, yet the run still counts as interrupted and clean-build-fs
// still runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, CvBuildProgramSignal,
    testing::Values(
        SignalCase{"TermDuringThePauseBeforeBuilding", "", true, SIGTERM, false, "SIGTERM", {"building..."}},
        SignalCase{"TerminalInterruptDuringThePause", "", true, SIGINT, true, "SIGINT", {"building..."}},
        SignalCase{"HangUpWhileMounting", "mount-build-chroot", true, SIGHUP, false, "SIGHUP", {"Build report"}},
        SignalCase{"TerminalInterruptWhileUnmounting", "umount-build-chroot", false, SIGINT, true, "SIGINT", {}}),
    RowName());

// Of the four build-filesystem scripts only the preparation is echoed: its shell, its
// command line and its output reach standard error; the others run silently.
TEST(CvBuildProgramEcho, OnlyThePreparationIsEchoed)
{
    StandInSetup s;
    for (const char* script : {"prepare-build-fs", "mount-build-chroot", "umount-build-chroot", "clean-build-fs"}) {
        writeFile(s.scripts.shareDir / "cv-build/bin" / script, "#!/bin/bash\necho \"output of ${0##*/}\"\n", 0755);
    }
    const ProcessResult run = runCvBuild(s.dir.path(), {"-c", s.configDir().string(), "--build-all"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Compares the whole of standard error, so a single line from one of the three other scripts
    // would fail it. The single quotes around 'tmpl x' belong to the echoed command line.
    EXPECT_EQ(run.err, "/bin/bash\n'" + (s.scripts.shareDir / "cv-build/bin/prepare-build-fs").string() + "' 'tmpl x' '" +
                           s.files.workDir + "'\noutput of prepare-build-fs\n"
                           "Build report [R1]: 0 package(s) will be built\n");
}

TEST(CvBuildProgramHelp, PrintsTheUsageTextAndReadsNothing)
{
    // The directory holds no configuration, so a run that tried to read one would fail with "bad
    // file" instead of printing the usage.
    ScratchDir dir;
    // --help wins in every position: over a --config without a value, which alone would give E1,
    // and directly after --config, where it is not taken as that option's value.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"--help", "--config"}, {"--config", "--help", "--build-all"}}) {
        const ProcessResult run = runCvBuild(dir.path(), arguments);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, readFile(CVBUILD_TEST_DATA_DIR "/usage.txt"));
        // The fixed size also catches a change made to the program and usage.txt together, as long
        // as it alters the length.
        EXPECT_EQ(run.out.size(), 727u);
        EXPECT_EQ(run.err, "");
    }
}

} // namespace
