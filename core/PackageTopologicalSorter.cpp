/*
 * Walks dependencies depth first and emits a package once all its dependencies are out. sort
 * starts the recursion in appendTargets with fresh lists, which all levels of one run share:
 * inProgress holds the path from the root down to the current package, visited the keys already
 * settled, result the order built so far. The callbacks decide what is left out and what a
 * dependency name stands for.
 */
#include "core/PackageTopologicalSorter.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace Corvane::Linux {

namespace {

bool contains(const std::vector<std::string>& keys, const std::string& key)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

} // namespace

PackageTopologicalSorter::PackageTopologicalSorter(PackageTopologicalSorterConfig callbacks)
    : config{std::move(callbacks.skipPackage), std::move(callbacks.resolveDependency)}
{
}

// The version is part of the key, so two versions of one name are separate packages and can both
// appear in a result.
std::string PackageTopologicalSorter::packageKey(const Package& package)
{
    return fmt::format("{}/{}/{}/{}", package.os, package.name, package.version, Package::archToString(package.arch));
}

std::vector<PackageTopologicalSorterTarget> PackageTopologicalSorter::sort(const Package& package,
                                                                           const std::string& path) const
{
    const PackageTopologicalSorterTarget target{package, path};
    std::vector<std::string> inProgress;
    std::vector<std::string> visited;
    std::vector<PackageTopologicalSorterTarget> result;
    appendTargets(target, true, inProgress, visited, result);
    return result;
}

void PackageTopologicalSorter::appendTargets(const PackageTopologicalSorterTarget& target, bool isRoot,
                                             std::vector<std::string>& inProgress, std::vector<std::string>& visited,
                                             std::vector<PackageTopologicalSorterTarget>& result) const
{
    const std::string key = packageKey(target.package);
    if (contains(visited, key)) {
        return;
    }
    // Asked before the cycle test: a cycle through a package left out is no cycle.
    if (config.skipPackage && config.skipPackage(target.package, isRoot)) {
        // Marked as settled without a result entry, so its dependencies are not walked from here.
        visited.push_back(key);
        return;
    }
    if (contains(inProgress, key)) {
        throw std::runtime_error(
            fmt::format("{}: dependency cycle detected while resolving '{}'", "E1", target.package.name));
    }
    inProgress.push_back(key);

    // Sorting a copy makes the order independent of how the dependencies were listed: a root
    // listing b and a, neither with dependencies, gives a, b, root.
    std::vector<std::string> names = target.package.depends;
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const PackageTopologicalSorterTarget resolved = config.resolveDependency(target, name);
        appendTargets(resolved, false, inProgress, visited, result);
    }

    // Each nested call has removed what it pushed, so the last entry is this package's key.
    inProgress.pop_back();
    visited.push_back(key);
    result.push_back(target);
}

} // namespace Corvane::Linux
