#pragma once

#include "core/fileDescriptor.h"

#include <string>

namespace Corvane::Linux {

// Holds the exclusive lock of one package database (or one build filesystem) for the
// length of a run, so that two runs never install into or remove from one installation
// at the same time. The lock is flock on a lock file beside the database file; the kernel drops it when the
// last descriptor of it closes, also when the holding process dies, so a lock left by
// a dead process never blocks. Owns the lock file's descriptor, which no child
// inherits (close-on-exec), so that a tar or a shell outliving the run cannot keep it.
class RunLock {
public:
    // Takes the lock on the opened lock file or fails at once: "Another run holds the
    // <what> lock: <path>".
    RunLock(FileDescriptor lockFile, const std::string& path, const std::string& what = "package database");

private:
    FileDescriptor file;
};

} // namespace Corvane::Linux
