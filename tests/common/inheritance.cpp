#include "tests/common/inheritance.h"

#include "tests/common/testSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Corvane::Test {

bool closeInheritedDescriptors()
{
    // ~0U is the largest descriptor number, so the range is open-ended; a kernel without the call
    // makes this return false.
    return ::syscall(SYS_close_range, 3U, ~0U, 0U) == 0;
}

bool standardOutputToAFullDevice()
{
    if (!closeInheritedDescriptors()) {
        return false;
    }
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    // The copy on descriptor 1 doesn't carry the close-on-exec flag, so it survives exec while the
    // original goes away.
    return full >= 0 && ::dup2(full, 1) == 1;
}

std::string recordingLines(const fs::path& recordDir)
{
    const std::string dir = quote(recordDir.string());
    // Each listing runs in a child, so the recording shell's own script descriptor
    // (close-on-exec) is not in it.
    return "fds=$(ls -l /proc/self/fd)\n"
           "status=$(cat /proc/self/status)\n"
           "printf '%s\\n' \"$fds\" > " + dir + "/fds-$$\n"
           "printf '%s\\n' \"$status\" > " + dir + "/status-$$\n";
}

std::vector<std::string> records(const fs::path& recordDir, const std::string& kind)
{
    std::vector<std::string> texts;
    for (const auto& entry : fs::directory_iterator(recordDir)) {
        if (entry.path().filename().string().starts_with(kind + "-")) {
            texts.push_back(readFile(entry.path()));
        }
    }
    return texts;
}

std::vector<std::string> descriptorsBeyondStandardStreams(const std::string& fdsRecord)
{
    std::vector<std::string> extra;
    std::istringstream lines(fdsRecord);
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) {
            continue; // "total 0"
        }
        // In a line that ends in "10:00 5 -> /tmp/x", the last word before the arrow is the
        // descriptor, 5, and the target starts after the arrow's 4 characters.
        const std::string before = line.substr(0, arrow);
        const std::string number = before.substr(before.rfind(' ') + 1);
        const std::string target = line.substr(arrow + 4);
        const bool ownListing = target.starts_with("/proc/") && target.ends_with("/fd");
        if (number != "0" && number != "1" && number != "2" && !ownListing) {
            extra.push_back(line);
        }
    }
    return extra;
}

void expectOnlyStandardStreams(const fs::path& recordDir, std::size_t calls)
{
    const std::vector<std::string> listings = records(recordDir, "fds");
    // Without this count, a directory with no records would pass.
    EXPECT_GE(listings.size(), calls);
    for (const auto& listing : listings) {
        EXPECT_EQ(descriptorsBeyondStandardStreams(listing), std::vector<std::string>{}) << listing;
    }
}

std::vector<std::string> entryNames(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

bool ignoresSignal(const std::string& statusRecord, int number)
{
    const auto at = statusRecord.find("SigIgn:");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no SigIgn line in:\n" << statusRecord;
        return false;
    }
    // The offset 7 skips "SigIgn:". Signal n has bit n - 1: SIGPIPE is 13, so it is ignored when
    // the mask has 0x1000.
    const unsigned long long mask = std::stoull(statusRecord.substr(at + 7), nullptr, 16);
    return (mask & (1ULL << (number - 1))) != 0;
}

} // namespace Corvane::Test
