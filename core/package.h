#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Corvane::Linux {

enum class CpuArch : std::int32_t {
    x64 = 0,
};

// How a link at the name of a "package.yml" is taken. In an archive nobody has checked
// the content, so the file itself must be regular. In package sources, which their user
// arranges, a link to a regular file stands for that file.
enum class MetadataLink { refused, followed };

// One package's metadata, as read from a "package.yml"; a plain value type.
struct Package {
    std::string os;
    std::string name;
    std::string version;
    std::string description;
    CpuArch arch = CpuArch::x64;
    std::vector<std::string> depends;

    // Fills this record from the file; the first failure in reading order is thrown.
    // Whatever is not a regular file (a FIFO, a directory, a device) is refused without
    // waiting on it, also when a followed link leads there.
    void load(const std::string& path, MetadataLink link = MetadataLink::refused);

    static std::string archToString(CpuArch arch);
    static CpuArch archFromString(const std::string& text);
};

} // namespace Corvane::Linux
