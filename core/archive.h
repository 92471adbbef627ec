#pragma once

#include "core/package.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace Corvane::Linux {

// The name of a package archive in the repository and in the builder's output:
// "{name}-{version}-{arch}.cvpm.tar.bz2".
std::string packageArchiveName(const std::string& name, const std::string& version, CpuArch arch);

// Whether a name from a package or a repository listing can become one element of a
// path (a repository directory, a source directory, part of an archive's name): not
// empty, "." or "..", and without "/" or a NUL byte, which would cut it short in every
// system call and turn "..\0x" into "..".
bool usableAsPathComponent(std::string_view text);

// tar's command line that unpacks a whole package archive (tar finds the compression
// itself): into the working directory, or into `directory` when one is given. Each
// path is one literal shell word.
std::string archiveExtractionCommand(const std::filesystem::path& archive,
                                     const std::filesystem::path& directory = {});

} // namespace Corvane::Linux
