/*
 * Loads the builder's settings from build.yml and works out where configured paths really lead.
 * resolvedAsTheScriptsResolve turns a text into an absolute path with its links followed, and
 * checkWorkDirPlacement compares such paths element by element to keep workDir apart from
 * directories that must survive its removal. Callers load the configuration first, then trim and
 * resolve workDir and pass the result to the check.
 */
#include "cv-build/config.h"

#include "core/requiredField.h"
#include "core/systemError.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace Corvane::Linux {

namespace {

constexpr int maximumLinksFollowed = 40; // as many as the kernel follows in one lookup

std::filesystem::path joinedBelowRoot(const std::vector<std::filesystem::path>& elements)
{
    std::filesystem::path path = "/";
    for (const auto& element : elements) {
        path /= element;
    }
    return path;
}

// Drops empty elements, such as the one after a trailing slash: "/srv/build/" and "/srv/build"
// both give srv, build and so compare equal.
std::vector<std::filesystem::path> elementsOf(const std::filesystem::path& path)
{
    std::vector<std::filesystem::path> elements;
    for (const auto& element : path.relative_path()) {
        if (!element.empty()) {
            elements.push_back(element);
        }
    }
    return elements;
}

} // namespace

// Walks the path one element at a time and puts a link's target in the link's place. If /srv/work
// is a link to ../data/w, then /srv/work/x first resolves srv, replaces work by "..", data and w,
// drops srv for the "..", and ends as /data/w/x.
std::filesystem::path resolvedAsTheScriptsResolve(const std::string& text, const std::string& what)
{
    namespace fs = std::filesystem;
    // Still to resolve, the next element last; resolved ones below "/".
    std::vector<fs::path> pending = elementsOf(fs::absolute(text));
    std::reverse(pending.begin(), pending.end());
    std::vector<fs::path> resolved;
    int linksFollowed = 0;
    while (!pending.empty()) {
        const fs::path element = std::move(pending.back());
        pending.pop_back();
        if (element == ".") {
            continue;
        }
        if (element == "..") {
            // The elements so far have had their links followed, so dropping the last gives the
            // real parent directory. At the root there is nothing to drop, and ".." stays there.
            if (!resolved.empty()) {
                resolved.pop_back();
            }
            continue;
        }
        resolved.push_back(element);
        const fs::path path = joinedBelowRoot(resolved);
        // What does not exist, or lies below a file, is taken as written.
        std::error_code error;
        const fs::file_status status = fs::symlink_status(path, error);
        if (error || !fs::is_symlink(status)) {
            continue;
        }
        const fs::path target = fs::read_symlink(path, error);
        if (error) {
            continue;
        }
        // Counted over the whole text, not for each element: the 41st link fails. A link to itself
        // would otherwise refill pending without end.
        if (++linksFollowed > maximumLinksFollowed) {
            throw SystemError::withReason(ELOOP, "Cannot resolve " + what + " '" + text + "'");
        }
        // The link's name makes way for its target: a relative target continues from the directory
        // that holds the link, an absolute one starts again at the root.
        resolved.pop_back();
        if (target.is_absolute()) {
            resolved.clear();
        }
        std::vector<fs::path> targetElements = elementsOf(target);
        // Goes in reversed behind what is still pending, so that the target's elements, which may
        // be links themselves, are resolved before the rest of the text.
        pending.insert(pending.end(), targetElements.rbegin(), targetElements.rend());
    }
    return joinedBelowRoot(resolved);
}

namespace {

// Compares whole elements, not characters: /srv/build is a prefix of /srv/build/x but not of
// /srv/build2. An empty prefix, which is the root, matches any path.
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
    // "var/db" becomes "/var/db"; an absolute or empty path is returned unchanged.
    return path.empty() || path.front() == '/' ? path : "/" + path;
}

std::string trimmedWorkDir(const std::string& workDir)
{
    constexpr const char* blanks = " \t\r\n";
    const auto first = workDir.find_first_not_of(blanks);
    // For " /b " the first kept index is 1 and the last is 2, which gives a length of 2. Text of
    // blanks alone has no first index and yields an empty string.
    return first == std::string::npos ? std::string()
                                      : workDir.substr(first, workDir.find_last_not_of(blanks) - first + 1);
}

void checkWorkDirPlacement(const BuildConfig& config, const std::filesystem::path& resolvedWorkDir,
                           const std::string& shareDir, const std::string& configDir)
{
    if (trimmedWorkDir(config.workDir).empty()) {
        return; // refused as a dangerous path by the operations that remove it
    }
    const auto work = elementsOf(resolvedWorkDir);
    for (const auto& [what, text] : {std::pair<const char*, const std::string&>{"packageSources", config.packageSources},
                                     {"packageRepo", config.packageRepo},
                                     {"template", config.template_},
                                     {"shareDir", shareDir},
                                     {"the configuration directory", configDir}}) {
        if (text.empty()) {
            continue;
        }
        const auto other = elementsOf(resolvedAsTheScriptsResolve(text, what));
        // Both directions count: the first test catches workDir /srv/src/tmp with packageSources
        // /srv/src, the second workDir /srv with the same packageSources. Equal paths satisfy
        // either.
        if (startsWith(work, other) || startsWith(other, work)) {
            throw std::runtime_error(fmt::format("E1: workDir '{}' must not equal, contain or lie inside {} '{}'",
                                                 config.workDir, what, text));
        }
    }
}

} // namespace Corvane::Linux
