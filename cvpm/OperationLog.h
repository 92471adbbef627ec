#pragma once

#include "core/fileDescriptor.h"

#include <filesystem>
#include <optional>
#include <streambuf>

namespace Corvane::Linux {

// Owns the log file of one install or uninstall run and, while it lives, the buffer of
// std::cerr: every byte written to standard error is copied, unbuffered, into the file
// and reaches the terminal as far as the terminal takes it. The former buffer is given
// back on destruction.
class OperationLog : private std::basic_streambuf<char> {
public:
    // With an installation root the directory lies below it: it and its missing
    // parents are created and opened inside the root, so that a link among them cannot
    // put the log anywhere else.
    explicit OperationLog(const std::filesystem::path& directory,
                          const std::optional<std::filesystem::path>& root = std::nullopt);
    ~OperationLog() override;

    OperationLog(const OperationLog&) = delete;
    OperationLog& operator=(const OperationLog&) = delete;
    OperationLog(OperationLog&&) = delete;
    OperationLog& operator=(OperationLog&&) = delete;

    // Throws when a write to the file was lost, naming the file and the system's
    // reason; otherwise syncs the file to disk.
    void check() const;

    const std::filesystem::path& path() const { return logPath; }

    // The stream-buffer operations std::cerr writes through. A block that the log file
    // took whole counts as written, so a terminal that went away (a closed pipe) never
    // makes the stream stop and the log lose the rest of the run.
    int sync() override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int_type overflow(int_type character) override;

private:
    std::filesystem::path logPath;
    FileDescriptor fd;
    std::basic_streambuf<char>* terminal = nullptr;
    bool failed = false;
    // errno of the write that set `failed`; 0 when that write took nothing.
    int writeError = 0;
};

} // namespace Corvane::Linux
