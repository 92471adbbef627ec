#pragma once

#include <string>

namespace Corvane::Linux {

// The configuration record read from "pkg.yml": plain data that callers copy and change.
struct PkgConfig {
    std::string database;
    std::string shareDir;
    std::string pkgRepoUrl;
    std::string pkgRepoCachePath;

    // Fills the record from "<configDir>/pkg.yml"; every key is required.
    void loadConfig(const std::string configDir);

    // Whole content of "<shareDir>/<relativePath>"; throws when it cannot be opened.
    std::string readSharedFile(const std::string& relativePath) const;
};

} // namespace Corvane::Linux
