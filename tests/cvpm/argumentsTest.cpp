/*
 * Runs the cvpm command line parser over a table of argument lists and checks either the record it
 * returns or the exact text of the exception it throws. The words of a row are turned into an argv
 * array and parsed, and the row's optional result decides which of the two checks applies.
 * Expected records start from a default PkgArguments, so a row states just the fields that differ
 * from the defaults. A separate test holds the usage text to a fixed size, line count and column
 * layout.
 */
#include "cvpm/PkgArguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using Corvane::Linux::PkgArguments;
using Corvane::Linux::PkgOperation;

namespace {

// The record a successful parse must give.
using Expected = PkgArguments;

// The error is read just when result is empty, so rows that succeed leave it as an empty string.
struct ParseCase {
    const char* name;
    std::vector<std::string> args; // after the program name
    std::optional<Expected> result; // empty: the parse fails with `error`
    std::string error;
};

// The pointers in argv borrow from args, so the strings must stay unchanged until parse has
// returned.
PkgArguments parseWords(const std::vector<std::string>& args)
{
    std::vector<const char*> argv{"cvpm"};
    for (const auto& word : args) {
        argv.push_back(word.c_str());
    }
    argv.push_back(nullptr);
    // The count covers the program name but not the closing null: {"install", "hello"} gives 3,
    // with 4 pointers in the array.
    return PkgArguments::parse(static_cast<int>(args.size() + 1), argv.data());
}

// Must stay above parseCases: objects at namespace scope in one file are initialized in order of
// definition, and the rows copy this string while they are built.
const std::string missingOperation = "Missing or unknown operation. Use cvpm install <package> or --help.";

Expected install(const std::string& package)
{
    Expected e;
    e.operation = PkgOperation::Install;
    e.package = package;
    return e;
}

// Takes the record by value, so the change is made to a copy. The change is a plain function
// pointer, so the lambdas in the table cannot capture anything.
Expected with(Expected e, void (*change)(Expected&))
{
    change(e);
    return e;
}

// Named rows print as their names in test listings.
void PrintTo(const ParseCase& row, std::ostream* out)
{
    *out << row.name;
}

// The rows fix these rules. A word names the operation only as the first positional: "install
// install" installs a package called install, while "hello install" fails on its second word.
// After "--" a word is never an operation. Errors met while reading win over help, so "--help
// --bogus" fails, but help skips the final checks, so "list pkg --file --help" passes. Among the
// final checks --file comes before --reinstall, whatever their order on the command line.
const ParseCase parseCases[] = {
    // Operations as words and options
    {"NoArgumentsAtAll", {}, std::nullopt, missingOperation},
    {"HelpAlone", {"--help"}, with({}, [](Expected& e) { e.help = true; }), ""},
    {"WordInstall", {"install", "hello"}, install("hello"), ""},
    {"WordUninstall", {"uninstall", "hello"},
     with({}, [](Expected& e) { e.operation = PkgOperation::Uninstall; e.package = "hello"; }), ""},
    {"WordList", {"list"}, with({}, [](Expected& e) { e.operation = PkgOperation::List; }), ""},
    {"ShortOptions", {"-i", "hello"}, install("hello"), ""},
    {"LongUninstall", {"--uninstall", "hello"},
     with({}, [](Expected& e) { e.operation = PkgOperation::Uninstall; e.package = "hello"; }), ""},
    {"ShortList", {"-l"}, with({}, [](Expected& e) { e.operation = PkgOperation::List; }), ""},
    {"PackageBeforeOption", {"hello", "-i"}, install("hello"), ""},
    {"PackageBeforeWord", {"hello", "install"}, std::nullopt, "Unexpected argument: install"},
    {"WordThenOption", {"install", "-i"}, std::nullopt, "Specify exactly one operation."},
    {"TwoOptions", {"-l", "-D", "x"}, std::nullopt, "Specify exactly one operation."},
    {"WordTwice", {"install", "install"}, install("install"), ""},
    {"WordAfterDoubleDash", {"--", "install"}, std::nullopt, missingOperation},
    {"DashedPackageAfterDoubleDash", {"-i", "--", "-weird"}, install("-weird"), ""},
    {"OptionAfterDoubleDashIsPackage", {"-i", "--", "--list"}, install("--list"), ""},
    {"SecondPackageAfterDoubleDash", {"-i", "a", "--", "b"}, std::nullopt, "Unexpected argument: b"},
    {"SecondPositional", {"install", "a", "b"}, std::nullopt, "Unexpected argument: b"},
    {"PackageOnly", {"hello"}, std::nullopt, missingOperation},
    // Valued options
    {"ConfigAndPrefix", {"-c", "/etc/x", "--prefix", "/mnt", "list"},
     with({}, [](Expected& e) { e.operation = PkgOperation::List; e.configDir = "/etc/x"; e.prefix = "/mnt"; }), ""},
    {"ValuesWithEquals", {"--config=/a=b", "-r=/p", "list"},
     with({}, [](Expected& e) { e.operation = PkgOperation::List; e.configDir = "/a=b"; e.prefix = "/p"; }), ""},
    {"DashValueWithEquals", {"--prefix=-x", "list"},
     with({}, [](Expected& e) { e.operation = PkgOperation::List; e.prefix = "-x"; }), ""},
    {"ValueAtEnd", {"list", "-c"}, std::nullopt, "Missing value for -c"},
    {"EmptyValueWithEquals", {"list", "--config="}, std::nullopt, "Missing value for --config"},
    {"OptionNotTakenAsValue", {"--config", "-l"}, std::nullopt, "Missing value for --config"},
    {"EmptyNextArgument", {"list", "-r", ""}, std::nullopt, "Missing value for -r"},
    {"RepeatedConfig", {"-c", "a", "--config", "b", "list"}, std::nullopt, "Repeated option: --config"},
    {"RepeatedPrefixWithEquals", {"-r", "a", "-r=b", "list"}, std::nullopt, "Repeated option: -r"},
    // Flags
    {"FileInstall", {"-f", "install", "./a.cvpm.tar.bz2"},
     with(install("./a.cvpm.tar.bz2"), [](Expected& e) { e.file = true; }), ""},
    {"AllFlagsRepeated", {"--install", "x", "--reinstall", "--reinstall", "--init-database", "--file", "-f"},
     with(install("x"), [](Expected& e) { e.file = e.reinstall = e.initDatabase = true; }), ""},
    {"HelpSkipsFinalChecks", {"list", "pkg", "--file", "--help"},
     with({}, [](Expected& e) { e.operation = PkgOperation::List; e.package = "pkg"; e.file = e.help = true; }), ""},
    {"HelpWithUnknownOption", {"--help", "--bogus"}, std::nullopt, "Unknown option: --bogus"},
    {"HelpWithEquals", {"--help=yes"}, std::nullopt, "Unknown option: --help=yes"},
    {"FlagWithEquals", {"install", "x", "--file=1"}, std::nullopt, "Unknown option: --file=1"},
    {"LoneDash", {"list", "-"}, std::nullopt, "Unknown option: -"},
    // Final checks
    {"ListWithPackage", {"list", "hello"}, std::nullopt, "List does not accept a package argument."},
    {"ListWithFile", {"-l", "-f"}, std::nullopt, "--file requires install."},
    {"ListWithReinstall", {"-l", "--reinstall"}, std::nullopt, "--reinstall requires install."},
    {"UninstallWithReinstall", {"uninstall", "x", "--reinstall"}, std::nullopt, "--reinstall requires install."},
    {"UninstallWithFileFirst", {"uninstall", "x", "--reinstall", "-f"}, std::nullopt, "--file requires install."},
    {"InstallWithoutPackage", {"install"}, std::nullopt, "A package or archive argument is required."},
    {"UninstallWithoutPackage", {"-D", "--init-database"}, std::nullopt, "A package or archive argument is required."},
    // Empty arguments are positional
    {"EmptyArgumentLeavesPackageEmpty", {"install", ""}, std::nullopt, "A package or archive argument is required."},
    {"EmptyArgumentAfterPackage", {"install", "x", ""}, std::nullopt, "Unexpected argument: "},
};

class PkgArgumentsParse : public testing::TestWithParam<ParseCase> {};

TEST_P(PkgArgumentsParse, GivesRecordOrMessage)
{
    const ParseCase& c = GetParam();
    if (!c.result) {
        try {
            parseWords(c.args);
            // Reached when parsing did not throw. FAIL also leaves the test body.
            FAIL() << "expected the failure: " << c.error;
        } catch (const std::runtime_error& error) {
            // One side is a std::string, so the texts are compared and not the pointers. The whole
            // message counts, including the trailing blank of "Unexpected argument: ".
            EXPECT_EQ(error.what(), c.error);
        }
        // Without this return a failing row would go on to dereference its empty result.
        return;
    }
    const PkgArguments parsed = parseWords(c.args);
    const Expected& e = *c.result;
    // Fields are compared one by one so that a mismatch names the field. A field added to
    // PkgArguments goes unchecked until it gets a line here.
    EXPECT_EQ(parsed.operation, e.operation);
    EXPECT_EQ(parsed.package, e.package);
    EXPECT_EQ(parsed.configDir, e.configDir);
    EXPECT_EQ(parsed.prefix, e.prefix);
    EXPECT_EQ(parsed.file, e.file);
    EXPECT_EQ(parsed.reinstall, e.reinstall);
    EXPECT_EQ(parsed.initDatabase, e.initDatabase);
    EXPECT_EQ(parsed.help, e.help);
}

// The row's name becomes the end of the test's name, so names must be unique and hold no blanks or
// dashes.
INSTANTIATE_TEST_SUITE_P(cvpm, PkgArgumentsParse, testing::ValuesIn(parseCases),
                         [](const testing::TestParamInfo<ParseCase>& row) { return row.param.name; });

TEST(cvpmUsageText, HasItsExactSizeAndLayout)
{
    const std::string text(PkgArguments::usageText);
    // Counts the final newline too. A change of wording that alters the length must change this
    // number.
    EXPECT_EQ(text.size(), 1065u);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');

    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each newline and adds no empty entry after the last one.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // Stops the test here on a mismatch, because the fixed indexes below reach up to 23.
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines[0], "Usage:");
    EXPECT_EQ(lines[9], "Arguments:");
    EXPECT_EQ(lines[13], "Options:");
    EXPECT_EQ(lines[8], "");
    EXPECT_EQ(lines[12], "");
    // Every argument and option line: two blanks, the option part padded to 23 characters,
    // the description from the 24th.
    for (size_t i = 10; i < lines.size(); ++i) {
        if (i == 12 || i == 13) {
            continue;
        }
        SCOPED_TRACE(lines[i]);
        // Makes index 23 valid for the checks below.
        ASSERT_GT(lines[i].size(), 23u);
        EXPECT_EQ(lines[i].substr(0, 2), "  ");
        // Index 22 is the last column of padding and 23 the first of the description. "  -c,
        // --config <dir>" has 20 characters, so three blanks follow it.
        EXPECT_EQ(lines[i][22], ' ');
        EXPECT_NE(lines[i][23], ' ');
    }
    // A continuation line has an empty option part, so it passes the loop's checks as well.
    EXPECT_EQ(lines[20], std::string(23, ' ') + "Installed dependencies are skipped; newer versions are kept.");
    EXPECT_EQ(lines[15], "  -c, --config <dir>   Configuration directory. Defaults to CVPM_CONFIG or /etc/cvpm.");
}

} // namespace
