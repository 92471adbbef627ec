#pragma once

#include "core/package.h"

#include <functional>
#include <string>
#include <vector>

namespace Corvane::Linux {

struct PackageTopologicalSorterTarget {
    Package package;
    std::string path; // passed through unchanged: an archive in cvpm, a source directory in cv-build
};

struct PackageTopologicalSorterConfig {
    // True leaves the package out and stops the walk at it.
    std::function<bool(const Package& package, bool isRoot)> skipPackage;
    // Turns a dependency name of `parent` into that dependency's target.
    std::function<PackageTopologicalSorterTarget(const PackageTopologicalSorterTarget& parent,
                                                 const std::string& dependencyName)>
        resolveDependency;
};

// Orders a requested package after everything it depends on, through the caller's
// callbacks; keeps no state between calls.
class PackageTopologicalSorter {
public:
    explicit PackageTopologicalSorter(PackageTopologicalSorterConfig config);

    std::vector<PackageTopologicalSorterTarget> sort(const Package& package, const std::string& path) const;

    // "os/name/version/arch": the identity of a package in a run.
    static std::string packageKey(const Package& package);

private:
    void appendTargets(const PackageTopologicalSorterTarget& target, bool isRoot,
                       std::vector<std::string>& inProgress, std::vector<std::string>& visited,
                       std::vector<PackageTopologicalSorterTarget>& result) const;

    PackageTopologicalSorterConfig config;
};

} // namespace Corvane::Linux
