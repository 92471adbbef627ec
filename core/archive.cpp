/*
 * Builds archive names and tar command lines, and tests whether a text can serve as a single path
 * element.
 */
#include "core/archive.h"

#include "core/shell.h"

#include <fmt/format.h>

namespace Corvane::Linux {

std::string packageArchiveName(const std::string& name, const std::string& version, CpuArch arch)
{
    return fmt::format("{}-{}-{}.cvpm.tar.bz2", name, version, Package::archToString(arch));
}

bool usableAsPathComponent(std::string_view text)
{
    // The view carries its own length, so find also sees a NUL in the middle. Names that merely
    // begin with dots, such as "..." or ".a", pass.
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
           text.find('\0') == std::string_view::npos;
}

std::string archiveExtractionCommand(const std::filesystem::path& archive, const std::filesystem::path& directory)
{
    std::string command = "tar -xf " + Corvane::shellQuote(archive.native());
    if (!directory.empty()) {
        command += " -C " + Corvane::shellQuote(directory.native());
    }
    return command;
}

} // namespace Corvane::Linux
