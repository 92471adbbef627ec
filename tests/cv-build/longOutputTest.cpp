// A build.sh whose output has no newline for a long stretch (a progress display that
// redraws with carriage returns, a tool that prints one huge line): cv-build shows every
// byte as written, and its memory does not grow with the length of the stretch.
#include "tests/cv-build/cvBuildTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace fs = std::filesystem;
using namespace Corvane::Test;
using namespace Corvane::Test::CvBuild;

namespace {

using Corvane::Test::CvBuild::PrintTo;

constexpr long outputBytes = 160L * 1024 * 1024;
// cv-build prints its output line by line in a few MiB; a line held whole until its
// newline costs several times its length.
constexpr long residentBoundKiB = 48L * 1024;

struct OutputCase {
    std::string name;
    // Turns the run of bytes on the pipe into lines every so often, or not at all.
    std::string filter;
    char fill;
    long newlines;
};

class CvBuildLongOutput : public ChrootBuildTest, public testing::WithParamInterface<OutputCase> {};

TEST_P(CvBuildLongOutput, IsShownWholeInBoundedMemory)
{
    const OutputCase& c = GetParam();
    writePackageSource(sources("os/base/chatty"), packageYaml("chatty", "1.0"),
                       "#!/bin/bash\nset -e\nprintf BEGIN\nhead -c " + std::to_string(outputBytes) +
                           " /dev/zero | tr '\\0' '" + std::string(1, c.fill) + "'" + c.filter +
                           "\nprintf 'END\\n'\n");

    const ProcessResult run = runCvBuild(sources("os/base/chatty"), {"-c", configDir().string()});
    ASSERT_EQ(run.exitCode, 0) << run.err.substr(run.err.size() - std::min<std::size_t>(run.err.size(), 2000));
    EXPECT_TRUE(fs::is_regular_file(repoArchive("base", "chatty", "1.0")));

    // The bytes reach standard error as build.sh wrote them: nothing inserted, nothing
    // lost, whatever they hold.
    const auto begin = run.err.find("BEGIN");
    ASSERT_NE(begin, std::string::npos);
    const auto end = run.err.find("END\n", begin);
    ASSERT_NE(end, std::string::npos);
    const std::string shown = run.err.substr(begin + 5, end - begin - 5);
    EXPECT_EQ(shown.size(), static_cast<std::size_t>(outputBytes + c.newlines));
    EXPECT_EQ(std::count(shown.begin(), shown.end(), c.fill), outputBytes) << "a byte was changed or lost";
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), c.newlines) << "a newline was inserted";

    EXPECT_GT(run.peakResidentKiB, 0);
    EXPECT_LT(run.peakResidentKiB, residentBoundKiB) << "cv-build's peak resident size in KiB";
}

INSTANTIATE_TEST_SUITE_P(Cases, CvBuildLongOutput,
                         testing::Values(OutputCase{"WithoutNewline", "", 'x', 0},
                                         OutputCase{"CarriageReturnsOnly", "", '\r', 0},
                                         OutputCase{"InLines", " | fold -w 79", 'y', outputBytes / 79}),
                         RowName());

} // namespace
