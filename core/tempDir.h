#pragma once

#include <filesystem>
#include <string_view>

namespace Corvane {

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
