#include "core/package.h"

#include "core/VersionUtils.h"
#include "core/requiredField.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <stdexcept>

namespace Corvane::Linux {

void Package::load(const std::string& path)
{
    const YAML::Node root = YAML::LoadFile(path);

    name = requiredField(root, "name", path);
    os = requiredField(root, "os", path);
    version = requiredField(root, "version", path);
    if (!VersionUtils::isValidVersion(version)) {
        throw std::runtime_error(fmt::format("Invalid package version format '{}'", version));
    }
    arch = archFromString(requiredField(root, "arch", path));

    // Optional keys are looked up read-only so that the document is never changed.
    if (const YAML::Node descriptionNode = root["description"]; descriptionNode.IsDefined()) {
        description = descriptionNode.as<std::string>();
    }
    if (const YAML::Node dependsNode = root["depends"]; dependsNode.IsDefined()) {
        depends = dependsNode.as<std::vector<std::string>>();
    }
}

std::string Package::archToString(CpuArch arch)
{
    switch (arch) {
    case CpuArch::x64:
        return "x64";
    }
    throw std::runtime_error("Unknown arch");
}

CpuArch Package::archFromString(const std::string& text)
{
    if (text == "x64") {
        return CpuArch::x64;
    }
    throw std::runtime_error("Unknown arch: " + text);
}

} // namespace Corvane::Linux
