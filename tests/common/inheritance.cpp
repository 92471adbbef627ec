#include "tests/common/inheritance.h"

#include "tests/common/testSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Corvane::Test {

bool closeInheritedDescriptors()
{
    return ::syscall(SYS_close_range, 3U, ~0U, 0U) == 0;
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

bool ignoresSignal(const std::string& statusRecord, int number)
{
    const auto at = statusRecord.find("SigIgn:");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no SigIgn line in:\n" << statusRecord;
        return false;
    }
    const unsigned long long mask = std::stoull(statusRecord.substr(at + 7), nullptr, 16);
    return (mask & (1ULL << (number - 1))) != 0;
}

} // namespace Corvane::Test
