#pragma once

#include <filesystem>
#include <string>
#include <vector>

// How a test starts a program (ProcessOptions::prepare steps), and what the program
// hands on to the commands it runs: the descriptors they get and the signals they find
// ignored. A stand-in command records both with recordingLines; the test reads the
// records back.
namespace Corvane::Test {

// A preparation step for ProcessOptions::prepare: closes every descriptor above 2, so
// that what the test process itself inherited (from ctest, say) does not reach the
// program. Plain system calls only.
bool closeInheritedDescriptors();

// The same, then standard output goes to /dev/full, where every write fails with
// ENOSPC.
bool standardOutputToAFullDevice();

// Shell lines (POSIX sh) that write "fds-<pid>" (its descriptors, as "ls -l
// /proc/self/fd" shows those of a child) and "status-<pid>" (/proc/self/status of a
// child) into `recordDir`.
std::string recordingLines(const std::filesystem::path& recordDir);

// The records of one kind ("fds" or "status") in `recordDir`, one text per call.
std::vector<std::string> records(const std::filesystem::path& recordDir, const std::string& kind);

// The lines of an "fds" record for descriptors other than 0, 1 and 2, without the one
// ls opened itself to read the directory.
std::vector<std::string> descriptorsBeyondStandardStreams(const std::string& fdsRecord);

// Every "fds" record in `recordDir` shows only standard streams, and there are at least
// `calls` records.
void expectOnlyStandardStreams(const std::filesystem::path& recordDir, std::size_t calls);

// The names of a directory's entries (what a run left in its temporary directory).
std::vector<std::string> entryNames(const std::filesystem::path& dir);

// Whether a "status" record shows the signal ignored; false, with a test failure, when
// the record has no SigIgn line.
bool ignoresSignal(const std::string& statusRecord, int number);

} // namespace Corvane::Test
