#include "tests/checks/checkRun.h"

#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

namespace Corvane::Test {
namespace {

struct GraphicsProgram {
    const char* name;
    std::string path;
    int pointerWidth;
};

const GraphicsProgram graphicsPrograms[] = {
    {"x86_64", CHECKS_GRAPHICS_CHECK, 64},
    {"i386", CHECKS_GRAPHICS_CHECK_32, 32},
};

EnvironmentChanges onDisplay(const std::string& display, bool indirect = false)
{
    return {{"DISPLAY", display},
            {"LIBGL_ALWAYS_INDIRECT", indirect ? std::optional<std::string>("1") : std::nullopt}};
}

// The five result lines, split into what each of them reports.
struct ResultLines {
    int pointerWidth = 0;
    std::string vendor, renderer, version, acceleration, readback;
};

std::optional<ResultLines> parseResultLines(const std::string& out)
{
    static const std::regex layout("([0-9]+)-bit GL vendor: (.*)\nrenderer: (.*)\nversion: (.*)\n"
                                   "OpenGL acceleration: (.*)\nOpenGL pixel readback: (.*)\n");
    std::smatch match;
    if (!std::regex_match(out, match, layout))
        return std::nullopt;
    return ResultLines{std::stoi(match[1]), match[2], match[3], match[4], match[5], match[6]};
}

// Without a reachable X server the check must stop at the first step.
struct DisplayCase {
    const char* name;
    std::optional<std::string> display;
};

const DisplayCase unreachableDisplays[] = {
    {"DisplayUnset", std::nullopt},
    // No server listens there: neither a local socket nor TCP port 6000 + 59000 exists.
    {"NoServerOnDisplay", ":59000"},
};

class GraphicsCheckWithoutServer : public testing::TestWithParam<std::tuple<GraphicsProgram, DisplayCase>> {};

TEST_P(GraphicsCheckWithoutServer, ReportsNoDisplayOnStandardErrorOnly)
{
    const auto& [program, displayCase] = GetParam();
    ProcessResult run = runCheck(program.path, {{"DISPLAY", displayCase.display}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "No X display\n");
}

INSTANTIATE_TEST_SUITE_P(Checks, GraphicsCheckWithoutServer,
                         testing::Combine(testing::ValuesIn(graphicsPrograms), testing::ValuesIn(unreachableDisplays)),
                         [](const auto& testInfo) {
                             return std::string(std::get<0>(testInfo.param).name) + "_" + std::get<1>(testInfo.param).name;
                         });

// One X server set-up and what the check must report on it. Statuses 2 and 3 print
// nothing at all; 0 and 4 print all five lines.
struct ServerCase {
    const char* name;
    std::vector<std::string> serverArguments;
    bool indirect;
    int status;
    const char* acceleration; // for statuses 0 and 4
    const char* readback;     // null where the server decides
};

const ServerCase serverCases[] = {
    // Mesa's llvmpipe behind a 24-bit TrueColor screen: the road every system takes.
    {"SoftwareRenderer", {"-screen", "0", "640x480x24", "+extension", "GLX"}, false, 0, "software", "PASS"},
    // A 5-6-5 screen reads the clear colour back as (49, 101, 156): red and blue are
    // outside the one-unit tolerance.
    {"SixteenBitScreen", {"-screen", "0", "640x480x16", "+extension", "GLX"}, false, 4, "software", "FAIL"},
    // An indirect context gives no answer on acceleration, whatever the renderer.
    {"IndirectContext", {"-screen", "0", "640x480x24", "+extension", "GLX", "+iglx"}, true, -1, "unknown", nullptr},
    {"NoGlxExtension", {"-screen", "0", "640x480x24", "-extension", "GLX"}, false, 2, nullptr, nullptr},
    {"NoRgbaVisual", {"-screen", "0", "640x480x8", "+extension", "GLX"}, false, 2, nullptr, nullptr},
    // The server refuses indirect contexts; its protocol error must not end the check
    // through Xlib's default handler.
    {"ServerRefusesContext", {"-screen", "0", "640x480x24", "+extension", "GLX"}, true, 3, nullptr, nullptr},
};

class GraphicsCheckOnXvfb : public testing::TestWithParam<std::tuple<GraphicsProgram, ServerCase>> {};

TEST_P(GraphicsCheckOnXvfb, ReportsStatusAndLines)
{
    const auto& [program, serverCase] = GetParam();
    XvfbServer server(serverCase.serverArguments);
    ProcessResult run = runCheck(program.path, onDisplay(server.display(), serverCase.indirect));

    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.err, "");
    if (serverCase.status == 2 || serverCase.status == 3) {
        EXPECT_EQ(run.exitCode, serverCase.status);
        EXPECT_EQ(run.out, "");
        return;
    }

    auto lines = parseResultLines(run.out);
    ASSERT_TRUE(lines) << run.out;
    EXPECT_EQ(lines->pointerWidth, program.pointerWidth);
    EXPECT_EQ(lines->acceleration, serverCase.acceleration);
    if (serverCase.readback != nullptr) {
        EXPECT_EQ(lines->readback, serverCase.readback);
    }
    ASSERT_TRUE(lines->readback == "PASS" || lines->readback == "FAIL") << lines->readback;
    EXPECT_EQ(run.exitCode, lines->readback == "PASS" ? 0 : 4);
    if (serverCase.status >= 0) {
        EXPECT_EQ(run.exitCode, serverCase.status);
    }
    if (!serverCase.indirect) {
        // Each string in its own line: Mesa names itself as vendor, llvmpipe as renderer.
        EXPECT_NE(lines->vendor.find("Mesa"), std::string::npos) << lines->vendor;
        EXPECT_EQ(lines->vendor.find("llvmpipe"), std::string::npos) << lines->vendor;
        EXPECT_NE(lines->renderer.find("llvmpipe"), std::string::npos) << lines->renderer;
        EXPECT_TRUE(std::regex_search(lines->version, std::regex("^[0-9]+\\.[0-9]+.*Mesa"))) << lines->version;
    }
}

INSTANTIATE_TEST_SUITE_P(Checks, GraphicsCheckOnXvfb,
                         testing::Combine(testing::ValuesIn(graphicsPrograms), testing::ValuesIn(serverCases)),
                         [](const auto& testInfo) {
                             return std::string(std::get<0>(testInfo.param).name) + "_" + std::get<1>(testInfo.param).name;
                         });

} // namespace
} // namespace Corvane::Test
