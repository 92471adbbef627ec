#include "cv-build/config.h"

#include "core/requiredField.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <stdexcept>

namespace Corvane::Linux {

void BuildConfig::load(const std::string& configDir)
{
    const std::string file = configDir + "/build.yml";
    const YAML::Node root = YAML::LoadFile(file);

    const YAML::Node& readOnlyRoot = root;
    const YAML::Node buildFs = readOnlyRoot["buildFs"];
    if (!buildFs.IsDefined()) {
        throw std::runtime_error(fmt::format("Missing required section 'buildFs' in {}", file));
    }

    template_ = requiredField(buildFs, "template", file);
    workDir = requiredField(buildFs, "workDir", file);
    packageSources = requiredField(root, "packageSources", file);
    packageRepo = requiredField(root, "packageRepo", file);
    pkgDatabasePath = requiredField(root, "pkgDatabasePath", file);
}

} // namespace Corvane::Linux
