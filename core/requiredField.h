#pragma once

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace Corvane::Linux {

// The one rule by which every required key of the system's YAML files is read: an
// absent key is reported with the file it was expected in; conversion errors of the
// YAML library pass through unchanged.
template <typename T = std::string>
T requiredField(const YAML::Node& node, const std::string& key, const std::string& file)
{
    const YAML::Node& readOnly = node;
    const YAML::Node value = readOnly[key];
    if (!value.IsDefined()) {
        throw std::runtime_error(fmt::format("Missing required field '{}' in {}", key, file));
    }
    return value.as<T>();
}

// A required key whose value names a path: an empty or null value is missing too, since
// the text conversion would turn it into "null", a name relative to wherever the program
// happens to run.
inline std::string requiredPathField(const YAML::Node& node, const std::string& key, const std::string& file)
{
    const YAML::Node& readOnly = node;
    const YAML::Node value = readOnly[key];
    if (value.IsDefined() && (value.IsNull() || (value.IsScalar() && value.Scalar().empty()))) {
        throw std::runtime_error(fmt::format("Missing required field '{}' in {} (the value is empty)", key, file));
    }
    return requiredField(node, key, file);
}

} // namespace Corvane::Linux
