#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Corvane::Linux {

enum class CpuArch : std::int32_t {
    x64 = 0,
};

// One package's metadata, as read from a "package.yml"; a plain value type.
struct Package {
    std::string os;
    std::string name;
    std::string version;
    std::string description;
    CpuArch arch = CpuArch::x64;
    std::vector<std::string> depends;

    // Fills this record from the file; the first failure in reading order is thrown.
    void load(const std::string& path);

    static std::string archToString(CpuArch arch);
    static CpuArch archFromString(const std::string& text);
};

} // namespace Corvane::Linux
