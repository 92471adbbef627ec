#pragma once

#include <filesystem>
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

// The build database's path as the package manager takes it, with workDir as its
// install prefix: pkgDatabasePath names a place inside the build filesystem, so a
// relative one is read from the build filesystem's root, never from the working
// directory.
std::string buildFsDatabasePath(const BuildConfig& config);

// workDir without the blanks (space, tab, CR, LF) around it: the directory that
// preparing and cleaning the build filesystem work on.
std::string trimmedWorkDir(const std::string& workDir);

// A configured path as the build-filesystem scripts resolve it (realpath -m): made
// absolute against the working directory, every link followed, also one whose target
// does not exist yet, dot and dot-dot elements applied to what is resolved so far. Fails
// ("Cannot resolve <what> '<text>': …", ELOOP) on links that never end.
std::filesystem::path resolvedAsTheScriptsResolve(const std::string& text, const std::string& what);

// Preparing and cleaning the build filesystem remove its whole directory, so a workDir
// that equals, contains or lies inside packageSources, packageRepo, the template, the
// share directory or the configuration directory fails with an E1 error. The workDir
// is given resolved (resolvedAsTheScriptsResolve of the trimmed text); the others are
// resolved the same way.
void checkWorkDirPlacement(const BuildConfig& config, const std::filesystem::path& resolvedWorkDir,
                           const std::string& shareDir, const std::string& configDir);

} // namespace Corvane::Linux
