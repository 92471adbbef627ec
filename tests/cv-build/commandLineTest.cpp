/*
 * Checks how cv-build understands its command line, without starting the program: each test calls
 * PkgBuildCli directly. Three tables of cases cover the choice of the configuration directory, the
 * plain switches and the check of the work directory. The first two parse a list of words and then
 * query the object, while the work directory check is a static call on a text. Parsing itself must
 * accept every row, since a valueless --config is reported only when the path is resolved.
 */
#include "tests/cv-build/cvBuildTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Corvane::Test::CvBuild;

namespace {

using Corvane::Test::CvBuild::PrintTo;

// Keeps CVPM_CONFIG as a case wants it and puts the old value back.
class EnvironmentOverride {
public:
    // Saves the old value before changing anything. It is copied into a string because the text
    // getenv returns may be changed or released by the setenv or unsetenv that follows.
    EnvironmentOverride(const char* variable, const std::optional<std::string>& value) : name(variable)
    {
        if (const char* old = std::getenv(name)) {
            previous = old;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // Tells a variable that was unset from one that was set to nothing, and restores either state
    // exactly. Later tests in the same process therefore see the environment they would have seen
    // anyway.
    ~EnvironmentOverride()
    {
        if (previous) {
            setenv(name, previous->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

private:
    // Only the pointer is kept, so the text must outlive the object; the string literal passed
    // below does.
    const char* name;
    std::optional<std::string> previous;
};

// An environment of nullopt means the variable is unset, while an empty string means it is set to
// nothing. The rows need both, although both lead to the default directory.
struct ConfigDirCase {
    std::string name;
    std::vector<std::string> words;
    std::optional<std::string> environment;
    std::string expected; // the directory, or the error message when `fails`
    bool fails = false;
};

class CvBuildConfigDir : public testing::TestWithParam<ConfigDirCase> {};

// Parsing happens outside the try block, so an exception thrown there fails the test instead of
// passing for the expected one.
TEST_P(CvBuildConfigDir, Resolves)
{
    const auto& c = GetParam();
    // Needs a name: an unnamed temporary would put the old value back at the end of this
    // statement, before the path is resolved.
    const EnvironmentOverride environment("CVPM_CONFIG", c.environment);
    PkgBuildCli cli{};
    parseCommandLine(cli, c.words);
    if (c.fails) {
        try {
            cli.resolveConfigPath();
            FAIL() << "no error";
        } catch (const std::runtime_error& error) {
            // what() returns a character pointer, but the other operand is a std::string, so the
            // texts are compared and not the addresses.
            EXPECT_EQ(error.what(), c.expected);
        }
    } else {
        EXPECT_EQ(cli.resolveConfigPath(), c.expected);
    }
}

// Names the long option even in the rows where only -c was typed.
const std::string e1 = "E1: option '--config' requires a value";

// The order of precedence is option, then non-empty environment variable, then "config". One
// option without a value spoils the whole command line: "--config /ok -c" with /env in the
// environment gives the error, not /ok or /env. The long name wins whatever its position, so "-c
// one --config two" gives "two", while of two --config values the first counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, CvBuildConfigDir,
    testing::Values(
        ConfigDirCase{"DefaultIsConfig", {}, std::nullopt, "config"},
        ConfigDirCase{"EnvironmentWhenSet", {}, "/etc/from-env", "/etc/from-env"},
        ConfigDirCase{"EmptyEnvironmentIsIgnored", {}, "", "config"},
        ConfigDirCase{"OptionBeatsEnvironment", {"--config", "/a"}, "/etc/from-env", "/a"},
        ConfigDirCase{"ShortOption", {"-c", "/short"}, std::nullopt, "/short"},
        ConfigDirCase{"ThreeDashes", {"---config", "/three"}, std::nullopt, "/three"},
        ConfigDirCase{"EqualsForm", {"--config=/eq"}, std::nullopt, "/eq"},
        ConfigDirCase{"ValueKeptWhole", {"--config", "dir with blanks/x"}, std::nullopt, "dir with blanks/x"},
        ConfigDirCase{"LongNameBeatsShort", {"-c", "one", "--config", "two"}, std::nullopt, "two"},
        ConfigDirCase{"FirstOfTwoValuesWins", {"--config", "first", "--config", "second"}, std::nullopt, "first"},
        ConfigDirCase{"NegativeNumberIsAValue", {"--config", "-5"}, std::nullopt, "-5"},
        ConfigDirCase{"UnknownOptionIgnored", {"--frobnicate", "word", "-c", "/x"}, std::nullopt, "/x"},
        ConfigDirCase{"ValuelessAtEnd", {"--build-all", "--config"}, std::nullopt, e1, true},
        ConfigDirCase{"ValuelessBeforeOption", {"--config", "--build-all"}, std::nullopt, e1, true},
        ConfigDirCase{"ValuelessShortNamesLongOption", {"-c"}, std::nullopt, e1, true},
        ConfigDirCase{"ValuelessBesideValued", {"--config", "/ok", "-c"}, "/env", e1, true},
        ConfigDirCase{"EqualsWithNothing", {"--config="}, "/env", e1, true},
        ConfigDirCase{"ShortEqualsWithNothing", {"-c="}, std::nullopt, e1, true},
        ConfigDirCase{"EmptyWord", {"--config", ""}, std::nullopt, e1, true},
        ConfigDirCase{"EmptyFirstOfTwoValues", {"--config=", "--config", "/later"}, std::nullopt, e1, true}),
    RowName());

struct SwitchCase {
    std::string name;
    std::vector<std::string> words;
    bool help;
    bool keepBuildFs;
    bool keepDist;
};

class CvBuildSwitches : public testing::TestWithParam<SwitchCase> {};

// Tearing down is expected to be the exact opposite of keeping the build filesystem, so one column
// of the table serves both queries.
TEST_P(CvBuildSwitches, AreFlagsOnly)
{
    const auto& c = GetParam();
    PkgBuildCli cli{};
    parseCommandLine(cli, c.words);
    EXPECT_EQ(cli.helpRequested(), c.help);
    EXPECT_EQ(cli.keepBuildFsRequested(), c.keepBuildFs);
    EXPECT_EQ(cli.shouldTearDownBuildFs(), !c.keepBuildFs);
    EXPECT_EQ(cli.keepDistRequested(), c.keepDist);
}

// --existing-build-fs counts as a request to keep the build filesystem. A switch written with a
// value is not set, so "--keep-dist=yes" leaves keepDist false. Help is still recognized after a
// --config without a value.
INSTANTIATE_TEST_SUITE_P(
    Cases, CvBuildSwitches,
    testing::Values(SwitchCase{"Nothing", {}, false, false, false},
                    SwitchCase{"Help", {"--help"}, true, false, false},
                    SwitchCase{"HelpWithValuelessConfig", {"--config", "--help"}, true, false, false},
                    SwitchCase{"KeepBuildFs", {"--keep-build-fs"}, false, true, false},
                    SwitchCase{"ExistingBuildFsKeepsToo", {"--existing-build-fs"}, false, true, false},
                    SwitchCase{"KeepDist", {"--keep-dist"}, false, false, true},
                    SwitchCase{"KeepDistWithValueIsNoFlag", {"--keep-dist=yes"}, false, false, false},
                    // An unregistered option followed by a word stays a flag; the word is positional.
                    SwitchCase{"FlagBeforeWord", {"--keep-dist", "stray"}, false, false, true},
                    SwitchCase{"SingleDashNotSplit", {"-help"}, true, false, false}),
    RowName());

struct WorkDirCase {
    std::string name;
    std::string given;
    std::string result; // the trimmed text (refused or returned)
    bool refused;
};

class CvBuildWorkDir : public testing::TestWithParam<WorkDirCase> {};

// Accepted text is returned trimmed, and refused text is quoted trimmed in the message, so the
// result column fits both outcomes.
TEST_P(CvBuildWorkDir, IsTrimmedAndChecked)
{
    const auto& c = GetParam();
    if (!c.refused) {
        EXPECT_EQ(PkgBuildCli::validateWorkDir(c.given), c.result);
        return;
    }
    try {
        PkgBuildCli::validateWorkDir(c.given);
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), "Refusing to operate on dangerous path: '" + c.result + "'");
    }
}

// Blanks, tabs, carriage returns and newlines are removed at both ends before the comparison, so "
// /usr " is refused as "/usr". A vertical tab is not trimmed, blanks inside the text stay, and a
// relative path is returned without being made absolute.
INSTANTIATE_TEST_SUITE_P(
    Cases, CvBuildWorkDir,
    testing::Values(WorkDirCase{"Empty", "", "", true},
                    WorkDirCase{"OnlyBlanks", " \t\r\n ", "", true},
                    WorkDirCase{"Root", "/", "/", true},
                    WorkDirCase{"UsrWithBlanks", " /usr ", "/usr", true},
                    WorkDirCase{"TmpWithNewline", "/tmp\n", "/tmp", true},
                    WorkDirCase{"Home", "/home", "/home", true},
                    WorkDirCase{"Etc", "/etc", "/etc", true},
                    WorkDirCase{"Var", "/var", "/var", true},
                    WorkDirCase{"Boot", "/boot", "/boot", true},
                    WorkDirCase{"Dev", "/dev", "/dev", true},
                    WorkDirCase{"Proc", "/proc", "/proc", true},
                    WorkDirCase{"Sys", "/sys", "/sys", true},
                    WorkDirCase{"Run", "/run", "/run", true},
                    WorkDirCase{"BelowUsr", "/usr/local/build-fs", "/usr/local/build-fs", false},
                    WorkDirCase{"UsrWithSlash", "/usr/", "/usr/", false},
                    WorkDirCase{"VerticalTabStays", "\v/usr", "\v/usr", false},
                    WorkDirCase{"Relative", "  build-fs", "build-fs", false},
                    WorkDirCase{"InnerBlankStays", " /srv/build fs ", "/srv/build fs", false}),
    RowName());

} // namespace
