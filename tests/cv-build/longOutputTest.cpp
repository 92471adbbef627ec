// A build.sh whose output has no newline for a long stretch (a progress display that
// redraws with carriage returns, a tool that prints one huge line): cv-build shows every
// byte as written, and its memory does not grow with the length of the stretch.
#include "tests/cv-build/cvBuildTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

// What stands between the first "BEGIN" and the next "END\n" of a file, counted as it is
// read: the test holds none of it, so its own memory, which a child shares until it
// starts cv-build, stays small.
struct Shown {
    bool complete = false;
    long bytes = 0;
    long fill = 0;
    long newlines = 0;
};

Shown shownBetweenMarkers(const fs::path& file, char fill)
{
    std::ifstream in(file, std::ios::binary);
    std::istreambuf_iterator<char> at(in);
    const std::istreambuf_iterator<char> end;
    const std::string begin = "BEGIN";
    std::size_t matched = 0;
    for (; at != end && matched < begin.size(); ++at) {
        matched = *at == begin[matched] ? matched + 1 : (*at == begin[0] ? 1 : 0);
    }
    Shown shown;
    if (matched < begin.size()) {
        return shown;
    }
    std::uint32_t last4 = 0; // the last four bytes read, the latest lowest
    constexpr std::uint32_t endMarker = ('E' << 24) | ('N' << 16) | ('D' << 8) | '\n';
    for (; at != end; ++at) {
        const char c = *at;
        last4 = (last4 << 8) | static_cast<unsigned char>(c);
        if (last4 == endMarker) {
            shown.complete = true;
            shown.bytes -= 3;
            return shown;
        }
        ++shown.bytes;
        shown.fill += c == fill ? 1 : 0;
        shown.newlines += c == '\n' ? 1 : 0;
    }
    return shown;
}

std::string tailOf(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    const auto size = static_cast<long>(in.tellg());
    in.seekg(std::max(0L, size - 2000));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_P(CvBuildLongOutput, IsShownWholeInBoundedMemory)
{
    const OutputCase& c = GetParam();
    writePackageSource(sources("os/base/chatty"), packageYaml("chatty", "1.0"),
                       "#!/bin/bash\nset -e\nprintf BEGIN\nhead -c " + std::to_string(outputBytes) +
                           " /dev/zero | tr '\\0' '" + std::string(1, c.fill) + "'" + c.filter +
                           "\nprintf 'END\\n'\n");

    // Standard error goes to a file of the test's own, so that the output is checked as
    // it is read.
    ProcessOptions options = cvBuildOptions(sources("os/base/chatty"), {"-c", configDir().string()});
    const fs::path shownFile = dir / "stderr";
    options.argv.insert(options.argv.begin(), {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", shownFile.string()});
    // A sanitizer build keeps freed blocks aside to catch late uses; that is memory of the
    // checking, not of the output, and it is not kept here. Other builds ignore this.
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    options.environment["ASAN_OPTIONS"] =
        (asanOptions != nullptr ? std::string(asanOptions) + ":" : "") + "quarantine_size_mb=0";
    const ProcessResult run = runProcess(options);
    ASSERT_EQ(run.exitCode, 0) << tailOf(shownFile);
    EXPECT_TRUE(fs::is_regular_file(repoArchive("base", "chatty", "1.0")));

    // The bytes reach standard error as build.sh wrote them: nothing inserted, nothing
    // lost, whatever they hold.
    const Shown shown = shownBetweenMarkers(shownFile, c.fill);
    ASSERT_TRUE(shown.complete) << tailOf(shownFile);
    EXPECT_EQ(shown.bytes, outputBytes + c.newlines);
    EXPECT_EQ(shown.fill, outputBytes) << "a byte was changed or lost";
    EXPECT_EQ(shown.newlines, c.newlines) << "a newline was inserted";

    EXPECT_GT(run.peakResidentKiB, 0);
    EXPECT_LT(run.peakResidentKiB, residentBoundKiB) << "cv-build's peak resident size in KiB";
}

INSTANTIATE_TEST_SUITE_P(Cases, CvBuildLongOutput,
                         testing::Values(OutputCase{"WithoutNewline", "", 'x', 0},
                                         OutputCase{"CarriageReturnsOnly", "", '\r', 0},
                                         OutputCase{"InLines", " | fold -w 79", 'y', outputBytes / 79}),
                         RowName());

} // namespace
