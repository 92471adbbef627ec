#pragma once

namespace Corvane {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that nothing the
// program opens later (a pipe, a database, a log file) takes the number a prompt
// reads or a message is written to. Called first thing in main; false when /dev/null
// could not be opened.
bool openClosedStandardDescriptors() noexcept;

// Flushes standard output; a write or flush that failed, now or since the last flush
// (a full disk, a closed pipe), throws a SystemError: what the program printed did not
// arrive. Output written with a flush of its own in between must be checked there.
void flushStandardOutput();

} // namespace Corvane
