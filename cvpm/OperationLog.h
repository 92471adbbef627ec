#pragma once

#include <filesystem>
#include <streambuf>

namespace Corvane::Linux {

// Owns the log file of one install or uninstall run and, while it lives, the buffer of
// std::cerr: every byte written to standard error reaches the terminal and is copied,
// unbuffered, into the file. The former buffer is given back on destruction.
class OperationLog : private std::basic_streambuf<char> {
public:
    explicit OperationLog(const std::filesystem::path& directory);
    ~OperationLog() override;

    OperationLog(const OperationLog&) = delete;
    OperationLog& operator=(const OperationLog&) = delete;
    OperationLog(OperationLog&&) = delete;
    OperationLog& operator=(OperationLog&&) = delete;

    // Throws when a write to the file was lost; otherwise syncs the file to disk.
    void check() const;

    const std::filesystem::path& path() const { return logPath; }

    // The stream-buffer operations std::cerr writes through.
    int sync() override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int_type overflow(int_type character) override;

private:
    std::filesystem::path logPath;
    int fd = -1;
    std::basic_streambuf<char>* terminal = nullptr;
    bool failed = false;
};

} // namespace Corvane::Linux
