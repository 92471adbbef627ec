#include "core/PkgConfig.h"

#include "core/requiredField.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace Corvane::Linux {

void PkgConfig::loadConfig(const std::string configDir)
{
    // Plain concatenation: the file name in messages is exactly what was opened.
    const std::string file = configDir + "/pkg.yml";
    const YAML::Node root = YAML::LoadFile(file);
    database = requiredPathField(root, "database", file);
    shareDir = requiredPathField(root, "shareDir", file);
    // The schema scripts are read after an install has changed into its temporary
    // directory, so a relative shared data directory is anchored where the program starts.
    if (std::error_code ec; fs::path(shareDir).is_relative()) {
        if (const fs::path anchored = fs::absolute(shareDir, ec); !ec) {
            shareDir = anchored.string();
        }
    }
    pkgRepoUrl = requiredField(root, "pkgRepoUrl", file);
    pkgRepoCachePath = requiredPathField(root, "pkgRepoCachePath", file);
}

std::string PkgConfig::readSharedFile(const std::string& relativePath) const
{
    const std::string path = shareDir + "/" + relativePath;
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        throw std::runtime_error("Could not open file: " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace Corvane::Linux
