/*
 * Loads YAML fixtures into Package and checks either the fields that result or the exact way the
 * load fails. One table row names a fixture, its expected outcome and, as that outcome needs, a
 * message or the expected fields; the parameterized test switches on the outcome to choose its
 * check. Two plain tests cover what a failed load leaves in the object and the conversion between
 * CpuArch and its text.
 */
#include "core/package.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Corvane::Linux;

namespace {

// The trailing slash matters, because fixture names are appended directly.
const std::string dataDir = std::string(CORE_TEST_DATA_DIR) + "/metadata/package/";

// Message means a std::runtime_error outside the YAML hierarchy, compared by its full text; the
// four after it are told apart by yaml-cpp exception type alone.
enum class Outcome { Loaded, Message, BadFile, Parser, BadSubscript, BadConversion };

struct LoadCase {
    std::string label;
    std::string file;
    Outcome outcome;
    std::string message = {}; // "{}" stands for the path given to load
    // Compared for Loaded rows only; the failure rows leave it defaulted.
    Package expected{};
};

// Does not set arch, since the test compares that with x64 directly instead of with the expected
// record.
Package record(std::string name, std::string os, std::string version, std::string description = {},
               std::vector<std::string> depends = {})
{
    Package p;
    p.name = std::move(name);
    p.os = std::move(os);
    p.version = std::move(version);
    p.description = std::move(description);
    p.depends = std::move(depends);
    return p;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LoadCase.
void PrintTo(const LoadCase& c, std::ostream* os)
{
    *os << c.file;
}

class CorePackageLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(CorePackageLoad, ReadsOrReportsFirstFailure)
{
    const auto& c = GetParam();
    const std::string path = dataDir + c.file;
    Package p;
    // Wrapped in a lambda so that each case can run the load inside its own assertion.
    auto load = [&] { p.load(path); };
    switch (c.outcome) {
    case Outcome::Loaded:
        // ASSERT ends the test on a throw, so the fields of a half-filled package are not
        // compared.
        ASSERT_NO_THROW(load());
        EXPECT_EQ(p.name, c.expected.name);
        EXPECT_EQ(p.os, c.expected.os);
        EXPECT_EQ(p.version, c.expected.version);
        EXPECT_EQ(p.description, c.expected.description);
        EXPECT_EQ(p.arch, CpuArch::x64);
        EXPECT_EQ(p.depends, c.expected.depends);
        break;
    case Outcome::Message:
        try {
            load();
            FAIL() << "loaded " << path;
        } catch (const YAML::Exception& e) {
            // This handler has to come first: YAML::Exception derives from std::runtime_error, so
            // the handler below would catch it too.
            FAIL() << "YAML error instead of own message: " << e.what();
        } catch (const std::runtime_error& e) {
            // The pattern is known only at run time, hence fmt::runtime. A message without "{}"
            // ignores the path: "Unknown arch: X64" stays as it is, while "Missing required field
            // 'os' in {}" ends with the full path of missing-os.yml. A literal brace in a row
            // would have to be doubled.
            EXPECT_EQ(std::string(e.what()), fmt::format(fmt::runtime(c.message), path));
        }
        break;
    case Outcome::BadFile: EXPECT_THROW(load(), YAML::BadFile); break;
    case Outcome::Parser: EXPECT_THROW(load(), YAML::ParserException); break;
    case Outcome::BadSubscript: EXPECT_THROW(load(), YAML::BadSubscript); break;
    case Outcome::BadConversion: EXPECT_THROW(load(), YAML::BadConversion); break;
    }
}

// The lambda at the end makes each label part of the test name, so labels must be unique and free
// of spaces and punctuation. Several rows fix which failure wins, such as version before arch and
// name before os. Others fix how odd input reads: a null becomes the text "null", and a top-level
// sequence reports a missing name where a top-level scalar raises BadSubscript.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, CorePackageLoad,
    testing::Values(
        LoadCase{"Minimal", "minimal.yml", Outcome::Loaded, "", record("zlib", "base", "1.3")},
        LoadCase{"FullKeepsDependsOrderAndDropsRepeats", "full.yml", Outcome::Loaded, "",
                 record("app", "base", "2.0rc1", "An application", {"zlib", "openssl"})},
        LoadCase{"EmptyFlowDepends", "depends-empty-flow.yml", Outcome::Loaded, "", record("app", "base", "1")},
        LoadCase{"NullAndNumberElements", "depends-null-element.yml", Outcome::Loaded, "",
                 record("app", "base", "1", "", {"zlib", "null", "7"})},
        LoadCase{"NullVersionIsLetters", "version-null.yml", Outcome::Loaded, "", record("app", "base", "null")},
        LoadCase{"NullDescription", "description-null.yml", Outcome::Loaded, "", record("app", "base", "1", "null")},
        LoadCase{"NumbersAsWritten", "numbers.yml", Outcome::Loaded, "", record("42", "7", "10")},
        LoadCase{"VersionHyphen", "version-hyphen.yml", Outcome::Message, "Invalid package version format '1.0-beta'"},
        LoadCase{"VersionDoubleDot", "version-double-dot.yml", Outcome::Message,
                 "Invalid package version format '1..2'"},
        LoadCase{"VersionCheckedBeforeArch", "version-bad-arch-bad.yml", Outcome::Message,
                 "Invalid package version format '1.0-beta'"},
        LoadCase{"ArchUpperCase", "arch-upper.yml", Outcome::Message, "Unknown arch: X64"},
        LoadCase{"ArchAmd64", "arch-amd64.yml", Outcome::Message, "Unknown arch: amd64"},
        LoadCase{"NameReportedBeforeOs", "missing-name-os.yml", Outcome::Message, "Missing required field 'name' in {}"},
        LoadCase{"MissingOs", "missing-os.yml", Outcome::Message, "Missing required field 'os' in {}"},
        LoadCase{"MissingVersion", "missing-version.yml", Outcome::Message, "Missing required field 'version' in {}"},
        LoadCase{"MissingArch", "missing-arch.yml", Outcome::Message, "Missing required field 'arch' in {}"},
        LoadCase{"EmptyFile", "empty.yml", Outcome::Message, "Missing required field 'name' in {}"},
        LoadCase{"TopLevelSequence", "top-sequence.yml", Outcome::Message, "Missing required field 'name' in {}"},
        LoadCase{"TopLevelScalar", "top-scalar.yml", Outcome::BadSubscript},
        LoadCase{"NameIsSequence", "name-sequence.yml", Outcome::BadConversion},
        LoadCase{"DescriptionIsMap", "description-map.yml", Outcome::BadConversion},
        LoadCase{"DependsNull", "depends-null.yml", Outcome::BadConversion},
        LoadCase{"DependsScalar", "depends-scalar.yml", Outcome::BadConversion},
        LoadCase{"DependsMap", "depends-map.yml", Outcome::BadConversion},
        LoadCase{"SyntaxError", "syntax-error.yml", Outcome::Parser},
        LoadCase{"MissingFile", "no-such-file.yml", Outcome::BadFile}),
    [](const testing::TestParamInfo<LoadCase>& row) { return row.param.label; });

// load writes into the object as it goes and does not roll back: name and os are already set when
// the missing version stops it.
TEST(CorePackage, FailedLoadKeepsFieldsReadBeforeTheFailure)
{
    Package p;
    EXPECT_THROW(p.load(dataDir + "missing-version.yml"), std::runtime_error);
    EXPECT_EQ(p.name, "app");
    EXPECT_EQ(p.os, "base");
    EXPECT_EQ(p.version, "");
    EXPECT_TRUE(p.depends.empty());
}

TEST(CorePackage, ArchTextRoundTripAndUnknownValue)
{
    EXPECT_EQ(Package::archToString(CpuArch::x64), "x64");
    EXPECT_EQ(Package::archFromString(Package::archToString(CpuArch::x64)), CpuArch::x64);
    // Near misses of "x64": the match neither trims blanks nor folds case, and it takes no alias.
    for (const std::string text : {"", "x64 ", " x64", "X64", "x86_64"}) {
        try {
            Package::archFromString(text);
            // ADD_FAILURE, unlike FAIL, does not return, so the remaining texts are still tried.
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown arch: " + text);
        }
    }
    try {
        // 7 must not become the value of an enumerator, or this stops testing the unknown case.
        // The message carries no value here, unlike the one from archFromString.
        Package::archToString(static_cast<CpuArch>(7));
        FAIL() << "converted an unknown enumerator";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown arch");
    }
}

} // namespace
