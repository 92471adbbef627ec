#pragma once

#include <filesystem>
#include <string_view>

namespace Corvane {

// The system temporary directory: the first of TMPDIR, TMP, TEMP and TEMPDIR that is
// set and not empty, else /tmp. An empty value counts as unset, as the C library and
// coreutils read TMPDIR. It must be a directory; otherwise the error is the standard
// library's for temp_directory_path.
std::filesystem::path systemTemporaryDirectory();

// Owns one uniquely named directory directly below the system temporary directory and
// removes it with everything below it when destroyed (never throwing).
class TempDir {
public:
    explicit TempDir(std::string_view prefix);
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path path;

private:
    static std::filesystem::path create(std::string_view prefix);
};

} // namespace Corvane
