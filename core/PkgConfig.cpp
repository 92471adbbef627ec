#include "core/PkgConfig.h"

#include "core/requiredField.h"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace Corvane::Linux {

void PkgConfig::loadConfig(const std::string configDir)
{
    // Plain concatenation: the file name in messages is exactly what was opened.
    const std::string file = configDir + "/pkg.yml";
    const YAML::Node root = YAML::LoadFile(file);
    database = requiredField(root, "database", file);
    shareDir = requiredField(root, "shareDir", file);
    pkgRepoUrl = requiredField(root, "pkgRepoUrl", file);
    pkgRepoCachePath = requiredField(root, "pkgRepoCachePath", file);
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
