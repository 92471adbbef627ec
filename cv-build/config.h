#pragma once

#include <string>

namespace Corvane::Linux {

// The builder's own configuration, read from "build.yml": where the chroot build
// filesystem comes from and lives, where package sources are read and built archives
// go, and where the build filesystem keeps its package database. Plain data, copied by
// value; paths are kept exactly as written in the file.
struct BuildConfig {
    std::string template_; // "template" in the file; the word is reserved in C++
    std::string workDir;
    std::string packageSources;
    std::string packageRepo;
    std::string pkgDatabasePath;

    // Fills the record from configDir + "/build.yml" (text concatenation, not a path
    // join); fields read before a failing key keep their new values.
    void load(const std::string& configDir);
};

} // namespace Corvane::Linux
