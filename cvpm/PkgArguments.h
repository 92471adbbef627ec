#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Corvane::Linux {

enum class PkgOperation : std::int32_t {
    None = 0,
    Install = 1,
    Uninstall = 2,
    List = 3,
};

// The parsed command line of cvpm: a plain record, filled by `parse`, which refuses
// every malformed command line before any file is read.
struct PkgArguments {
    PkgOperation operation = PkgOperation::None;
    std::string package;
    std::string configDir;
    std::string prefix;
    bool file = false;
    bool reinstall = false;
    bool initDatabase = false;
    bool help = false;

    static PkgArguments parse(int argc, const char* const* argv);

    // What `--help` prints on standard output, byte for byte.
    static const std::string_view usageText;
};

} // namespace Corvane::Linux
