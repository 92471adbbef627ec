/*
 * Checks how PkgConfig::loadConfig reads a pkg.yml, which error it reports first, and what
 * readSharedFile and requiredField return or throw. The parameterised test takes a fixture
 * directory and an expected outcome from each row of the table at its end, loads the directory
 * into a fresh PkgConfig and compares either the four fields or the kind and text of the error.
 * The remaining tests cover what a single load cannot show: the state left by a failed load, raw
 * bytes from a shared file, and a lookup that leaves its node unchanged.
 */
#include "core/PkgConfig.h"
#include "core/requiredField.h"
#include "tests/common/testSupport.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <ostream>
#include <stdexcept>
#include <string>

using namespace Corvane::Linux;

namespace {

const std::string configRoot = std::string(CORE_TEST_DATA_DIR) + "/metadata/config/";

// Message and EmptyValue are both the loader's own std::runtime_error and differ only in the
// suffix of the text; the last four are exception types of yaml-cpp.
enum class Outcome { Loaded, Message, EmptyValue, BadFile, Parser, BadSubscript, BadConversion };

struct ConfigCase {
    std::string label;
    std::string dir; // appended to the fixture root as given, trailing slash included
    Outcome outcome;
    // Read only for Message and EmptyValue, as expected is only for Loaded; other rows leave both
    // at their defaults.
    std::string missingKey = {};
    PkgConfig expected{};
};

// GoogleTest finds this by argument-dependent lookup and prints the directory instead of the raw
// bytes of the row.
void PrintTo(const ConfigCase& c, std::ostream* os)
{
    *os << c.dir;
}

class CoreConfigLoad : public testing::TestWithParam<ConfigCase> {};

TEST_P(CoreConfigLoad, ReadsOrReportsFirstFailure)
{
    const auto& c = GetParam();
    const std::string dir = configRoot + c.dir;
    PkgConfig config;
    auto load = [&] { config.loadConfig(dir); };
    switch (c.outcome) {
    case Outcome::Loaded:
        // Fatal on purpose: after a failed load the field comparisons would only add noise.
        ASSERT_NO_THROW(load());
        EXPECT_EQ(config.database, c.expected.database);
        EXPECT_EQ(config.shareDir, c.expected.shareDir);
        EXPECT_EQ(config.pkgRepoUrl, c.expected.pkgRepoUrl);
        EXPECT_EQ(config.pkgRepoCachePath, c.expected.pkgRepoCachePath);
        break;
    case Outcome::Message:
    case Outcome::EmptyValue:
        // YAML::Exception derives from std::runtime_error, so its handler has to come first;
        // otherwise a parser error would be compared as if it were the loader's own message.
        try {
            load();
            FAIL() << "loaded " << dir;
        } catch (const YAML::Exception& e) {
            FAIL() << "YAML error instead of own message: " << e.what();
        } catch (const std::runtime_error& e) {
            // The file name is the directory text and "/pkg.yml", a trailing slash kept.
            EXPECT_EQ(std::string(e.what()), "Missing required field '" + c.missingKey + "' in " + dir + "/pkg.yml" +
                                                 (c.outcome == Outcome::EmptyValue ? " (the value is empty)" : ""));
        }
        break;
    // The exact yaml-cpp type is expected, so an unreadable file, bad syntax, a scalar document
    // and a list in place of a string stay distinguishable to callers.
    case Outcome::BadFile: EXPECT_THROW(load(), YAML::BadFile); break;
    case Outcome::Parser: EXPECT_THROW(load(), YAML::ParserException); break;
    case Outcome::BadSubscript: EXPECT_THROW(load(), YAML::BadSubscript); break;
    case Outcome::BadConversion: EXPECT_THROW(load(), YAML::BadConversion); break;
    }
}

// Labels become part of the test names, so they must be unique and hold only letters, digits and
// underscores. The row with "missing-shareDir/" expects a path ending in
// "missing-shareDir//pkg.yml".
INSTANTIATE_TEST_SUITE_P(
    Fixtures, CoreConfigLoad,
    testing::Values(
        ConfigCase{"CompleteIgnoresExtraKeys", "complete", Outcome::Loaded, "",
                   {"/var/lib/cvpm/packages.db", "/usr/share", "https://repo.example/corvane", "/var/cache/cvpm"}},
        ConfigCase{"NullDatabaseIsMissing", "database-null", Outcome::EmptyValue, "database"},
        ConfigCase{"MissingShareDir", "missing-shareDir", Outcome::Message, "shareDir"},
        ConfigCase{"TrailingSlashDoubledInMessage", "missing-shareDir/", Outcome::Message, "shareDir"},
        ConfigCase{"DatabaseReportedFirst", "missing-database-shareDir", Outcome::Message, "database"},
        ConfigCase{"MissingCachePath", "missing-cache", Outcome::Message, "pkgRepoCachePath"},
        ConfigCase{"EmptyFile", "empty", Outcome::Message, "database"},
        ConfigCase{"RepoUrlList", "repoUrl-list", Outcome::BadConversion},
        ConfigCase{"TopLevelScalar", "scalar", Outcome::BadSubscript},
        ConfigCase{"SyntaxError", "syntax-error", Outcome::Parser},
        ConfigCase{"NoFile", "no-such-dir", Outcome::BadFile}),
    [](const testing::TestParamInfo<ConfigCase>& row) { return row.param.label; });

TEST(CoreConfig, FailedLoadKeepsKeysReadBeforeTheFailure)
{
    PkgConfig config;
    EXPECT_THROW(config.loadConfig(configRoot + "missing-shareDir"), std::runtime_error);
    // The database is read before shareDir and stored at once, so a caller that catches the error
    // holds a half-filled object, not the old or an empty one.
    EXPECT_EQ(config.database, "/var/lib/cvpm/packages.db");
    EXPECT_EQ(config.shareDir, "");
    EXPECT_EQ(config.pkgRepoUrl, "");
}

TEST(CoreConfig, ReadSharedFileReturnsBytesOrNamesJoinedPath)
{
    Corvane::Test::ScratchDir share;
    // The length is needed because construction from a plain literal would stop at the zero byte
    // after 10 characters. Counted in full it is 8 + 2 + 1 + 4 = 15.
    const std::string binary("line one\r\n\0tail", 15);
    Corvane::Test::writeFile(share / "cvpm/sql/package.sql", binary);
    Corvane::Test::writeFile(share / "empty.sql", "");
    PkgConfig config;
    // Set directly, without a pkg.yml; the path has no trailing slash, so the message below shows
    // the single "/" that readSharedFile puts in.
    config.shareDir = share.path().string();

    EXPECT_EQ(config.readSharedFile("cvpm/sql/package.sql"), binary);
    EXPECT_EQ(config.readSharedFile("empty.sql"), "");
    try {
        config.readSharedFile("cvpm/sql/absent.sql");
        FAIL() << "read an absent file";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Could not open file: " + share.path().string() + "/cvpm/sql/absent.sql");
    }
}

TEST(CoreRequiredField, LooksUpWithoutChangingTheNode)
{
    YAML::Node node = YAML::Load("present: 5\nnothing:\n");
    EXPECT_EQ(requiredField(node, "present", "f.yml"), "5");
    // A key with a null value counts as present here and comes back as the text "null"; only an
    // absent key throws.
    EXPECT_EQ(requiredField(node, "nothing", "f.yml"), "null");
    try {
        requiredField(node, "absent", "dir//f.yml");
        FAIL() << "absent key accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Missing required field 'absent' in dir//f.yml");
    }
    // A mutable lookup would have inserted the key as a null value.
    EXPECT_EQ(node.size(), 2u);
}

} // namespace
