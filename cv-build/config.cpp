#include "cv-build/config.h"

#include "core/requiredField.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace Corvane::Linux {

namespace {

// The path's elements once it is absolute and its links and dot elements are resolved,
// as far as it exists; a trailing slash adds none.
std::vector<std::filesystem::path> resolvedElements(const std::string& text)
{
    std::error_code error;
    std::filesystem::path path = std::filesystem::weakly_canonical(std::filesystem::absolute(text), error);
    if (error) {
        path = std::filesystem::absolute(text).lexically_normal();
    }
    std::vector<std::filesystem::path> elements;
    for (const auto& element : path) {
        if (!element.empty()) {
            elements.push_back(element);
        }
    }
    return elements;
}

bool startsWith(const std::vector<std::filesystem::path>& path, const std::vector<std::filesystem::path>& prefix)
{
    return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

} // namespace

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

std::string buildFsDatabasePath(const BuildConfig& config)
{
    const std::string& path = config.pkgDatabasePath;
    return path.empty() || path.front() == '/' ? path : "/" + path;
}

std::string trimmedWorkDir(const std::string& workDir)
{
    constexpr const char* blanks = " \t\r\n";
    const auto first = workDir.find_first_not_of(blanks);
    return first == std::string::npos ? std::string()
                                      : workDir.substr(first, workDir.find_last_not_of(blanks) - first + 1);
}

void checkWorkDirPlacement(const BuildConfig& config, const std::string& configDir)
{
    const std::string workDir = trimmedWorkDir(config.workDir);
    if (workDir.empty()) {
        return; // refused as a dangerous path by the operations that remove it
    }
    const auto work = resolvedElements(workDir);
    for (const auto& [what, text] : {std::pair<const char*, const std::string&>{"packageSources", config.packageSources},
                                     {"packageRepo", config.packageRepo},
                                     {"template", config.template_},
                                     {"the configuration directory", configDir}}) {
        if (text.empty()) {
            continue;
        }
        const auto other = resolvedElements(text);
        if (startsWith(work, other) || startsWith(other, work)) {
            throw std::runtime_error(fmt::format("E1: workDir '{}' must not equal, contain or lie inside {} '{}'",
                                                 config.workDir, what, text));
        }
    }
}

} // namespace Corvane::Linux
