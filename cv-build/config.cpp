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

    template_ = requiredPathField(buildFs, "template", file);
    workDir = requiredPathField(buildFs, "workDir", file);
    packageSources = requiredPathField(root, "packageSources", file);
    packageRepo = requiredPathField(root, "packageRepo", file);
    pkgDatabasePath = requiredPathField(root, "pkgDatabasePath", file);
}

} // namespace Corvane::Linux
