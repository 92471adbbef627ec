/*
 * Checks how BuildConfig reads build.yml from a directory: the five values it takes, and the
 * errors it gives for a file that is absent, incomplete or malformed. Each test writes a file into
 * a scratch directory of its own, where one is needed, and calls load with the directory's path.
 * Two kinds of failure are kept apart: exceptions of the YAML reader pass through unchanged, while
 * absent or empty values give a std::runtime_error naming the key and the file. Values are stored
 * as they are read, so a failed load may leave some fields filled.
 */
#include "tests/cv-build/cvBuildTestSupport.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>

using namespace Corvane::Test;
using namespace Corvane::Test::CvBuild;

namespace {

using Corvane::Test::CvBuild::PrintTo;

const std::string completeFile = "buildFs:\n"
                                 "  template: /srv/template.tar\n"
                                 "  workDir: /srv/build-fs\n"
                                 "packageSources: sources\n"
                                 "packageRepo: ../repo\n"
                                 "pkgDatabasePath: /var/lib/cvpm/packages.db\n";

// Surrounds the complete file with a comment and unknown keys, one of them nested, which must be
// ignored. The relative paths must come back unchanged and not resolved against the directory of
// the file.
TEST(CvBuildConfig, ReadsAllFiveValuesAsWritten)
{
    ScratchDir dir;
    writeFile(dir / "build.yml", "# comment\nunrelated: 1\n" + completeFile + "extra:\n  nested: true\n");
    BuildConfig config;
    config.load(dir.path().string());
    EXPECT_EQ(config.template_, "/srv/template.tar");
    EXPECT_EQ(config.workDir, "/srv/build-fs");
    EXPECT_EQ(config.packageSources, "sources");
    EXPECT_EQ(config.packageRepo, "../repo");
    EXPECT_EQ(config.pkgDatabasePath, "/var/lib/cvpm/packages.db");
}

// The quotes in the file matter, because YAML itself drops blanks around an unquoted value. load
// keeps them; removing them is left to PkgBuildCli::validateWorkDir. The template value 5 shows
// that a number is accepted as text.
TEST(CvBuildConfig, ValuesAreNotTrimmed)
{
    ScratchDir dir;
    writeFile(dir / "build.yml", "buildFs:\n  template: 5\n  workDir: \"  /srv/fs \"\n"
                                 "packageSources: s\npackageRepo: r\npkgDatabasePath: d\n");
    BuildConfig config;
    config.load(dir.path().string());
    EXPECT_EQ(config.template_, "5");
    EXPECT_EQ(config.workDir, "  /srv/fs ");
    EXPECT_EQ(config.packageSources, "s");
}

struct BadFileCase {
    std::string name;
    std::string content;
    // Message with "{file}" standing for the file path; empty when the YAML reader's
    // own exception is expected.
    std::string message;
};

class CvBuildConfigBadFile : public testing::TestWithParam<BadFileCase> {};

// Rows with an empty message expect an exception from the YAML reader and end early. The others
// must give exactly the message of the row, with the real path filled in.
TEST_P(CvBuildConfigBadFile, FailsWithItsMessage)
{
    ScratchDir dir;
    const std::string file = dir.path().string() + "/build.yml";
    writeFile(file, GetParam().content);
    BuildConfig config;
    if (GetParam().message.empty()) {
        EXPECT_THROW(config.load(dir.path().string()), YAML::Exception);
        return;
    }
    std::string expected = GetParam().message;
    // The path is known only at run time, hence the placeholder, which is 6 characters long. Each
    // non-empty message must contain it, because replace throws std::out_of_range when find has
    // found nothing.
    expected.replace(expected.find("{file}"), 6, file);
    try {
        config.load(dir.path().string());
        FAIL() << "no error";
    } catch (const YAML::Exception& error) {
        // YAML::Exception derives from std::runtime_error, so its handler has to come first;
        // otherwise a reader error would land in the handler below and be reported as a mere
        // difference in text.
        FAIL() << "YAML error instead: " << error.what();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), expected);
    }
}

// A key that is absent gives the plain message, while one that is present as null, "" or without a
// value adds "(the value is empty)". Keys count only at their own level: workDir at the top level
// or packageRepo inside buildFs is reported as absent. Where several keys are absent, the first
// one in reading order is named, so an empty file complains about buildFs. The last two rows fail
// in the YAML reader, one on converting a list to text and one on the syntax.
INSTANTIATE_TEST_SUITE_P(
    Cases, CvBuildConfigBadFile,
    testing::Values(
        BadFileCase{"EmptyFile", "", "Missing required section 'buildFs' in {file}"},
        BadFileCase{"NoSectionButTopLevelKeys", "packageSources: s\npackageRepo: r\npkgDatabasePath: d\n",
                    "Missing required section 'buildFs' in {file}"},
        BadFileCase{"SectionWithoutTemplate", "buildFs:\n  workDir: w\npackageSources: s\npackageRepo: r\n"
                                              "pkgDatabasePath: d\n",
                    "Missing required field 'template' in {file}"},
        BadFileCase{"SectionWithoutWorkDir", "buildFs:\n  template: t\npackageSources: s\npackageRepo: r\n"
                                             "pkgDatabasePath: d\n",
                    "Missing required field 'workDir' in {file}"},
        BadFileCase{"WorkDirAtTopLevel", "buildFs:\n  template: t\nworkDir: w\npackageSources: s\n"
                                         "packageRepo: r\npkgDatabasePath: d\n",
                    "Missing required field 'workDir' in {file}"},
        BadFileCase{"RepoInsideSection", "buildFs:\n  template: t\n  workDir: w\n  packageRepo: r\n"
                                         "packageSources: s\npkgDatabasePath: d\n",
                    "Missing required field 'packageRepo' in {file}"},
        BadFileCase{"NoDatabasePath", "buildFs:\n  template: t\n  workDir: w\npackageSources: s\npackageRepo: r\n",
                    "Missing required field 'pkgDatabasePath' in {file}"},
        BadFileCase{"NullTemplate", "buildFs:\n  template: ~\n  workDir: w\npackageSources: s\npackageRepo: r\n"
                                    "pkgDatabasePath: d\n",
                    "Missing required field 'template' in {file} (the value is empty)"},
        BadFileCase{"EmptyWorkDir", "buildFs:\n  template: t\n  workDir: \"\"\npackageSources: s\npackageRepo: r\n"
                                    "pkgDatabasePath: d\n",
                    "Missing required field 'workDir' in {file} (the value is empty)"},
        BadFileCase{"ValuelessSources", "buildFs:\n  template: t\n  workDir: w\npackageSources:\npackageRepo: r\n"
                                        "pkgDatabasePath: d\n",
                    "Missing required field 'packageSources' in {file} (the value is empty)"},
        BadFileCase{"NullRepo", "buildFs:\n  template: t\n  workDir: w\npackageSources: s\npackageRepo: null\n"
                                "pkgDatabasePath: d\n",
                    "Missing required field 'packageRepo' in {file} (the value is empty)"},
        BadFileCase{"ValuelessDatabasePath", "buildFs:\n  template: t\n  workDir: w\npackageSources: s\n"
                                             "packageRepo: r\npkgDatabasePath:\n",
                    "Missing required field 'pkgDatabasePath' in {file} (the value is empty)"},
        BadFileCase{"KeyCaseMatters", "buildfs:\n  template: t\n  workDir: w\n", "Missing required section 'buildFs' in {file}"},
        BadFileCase{"SequenceWhereTextBelongs", "buildFs:\n  template: [a, b]\n  workDir: w\n", ""},
        BadFileCase{"NotYaml", "buildFs: [unclosed\n", ""}),
    RowName());

TEST(CvBuildConfig, MissingFileIsTheYamlReadersError)
{
    ScratchDir dir;
    BuildConfig config;
    // BadFile is what yaml-cpp throws when it cannot open a file; load neither replaces it with a
    // message of its own nor treats an absent file as an empty one.
    EXPECT_THROW(config.load((dir / "absent").string()), YAML::BadFile);
}

// load appends "/build.yml" to the text it is given, so a directory ending in a slash shows up
// with two in the message. The file is still found, since repeated slashes count as one: the error
// concerns its content and not its absence.
TEST(CvBuildConfig, DirectoryTextIsConcatenatedNotJoined)
{
    ScratchDir dir;
    writeFile(dir / "build.yml", "packageRepo: r\n");
    BuildConfig config;
    try {
        config.load(dir.path().string() + "/");
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Missing required section 'buildFs' in " + dir.path().string() + "//build.yml");
    }
}

// Reading goes template, workDir, packageSources, packageRepo and stops at the first failure. Here
// packageRepo is absent, so the three fields before it are already set and it keeps its initial
// empty text. After an exception the object is only partly filled, not put back to its earlier
// state.
TEST(CvBuildConfig, FieldsBeforeAFailingKeyKeepTheirValues)
{
    ScratchDir dir;
    writeFile(dir / "build.yml", "buildFs:\n  template: t\n  workDir: w\npackageSources: s\n");
    BuildConfig config;
    EXPECT_THROW(config.load(dir.path().string()), std::runtime_error);
    EXPECT_EQ(config.template_, "t");
    EXPECT_EQ(config.workDir, "w");
    EXPECT_EQ(config.packageSources, "s");
    EXPECT_EQ(config.packageRepo, "");
}

} // namespace
