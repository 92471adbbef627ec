#include "core/package.h"

#include "core/VersionUtils.h"
#include "core/fileDescriptor.h"
#include "core/requiredField.h"
#include "core/systemError.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <unordered_set>

namespace Corvane::Linux {

namespace {

[[noreturn]] void refuseNotRegular(const std::string& path)
{
    throw std::runtime_error(fmt::format("The package's metadata file '{}' is not a regular file", path));
}

// The whole content of a metadata file that must be a regular file. Opened without
// waiting, so that a FIFO or a device can never block the run, and, unless links are
// followed, without following one; anything but a regular file is refused before it is
// read.
std::string readMetadataFile(const std::string& path, MetadataLink link)
{
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (link == MetadataLink::refused) {
        flags |= O_NOFOLLOW;
    } else if (struct stat target {}; ::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
        // Where a link leads is looked at before it is opened: opening a device can act
        // on the device. What is opened is checked again below.
        refuseNotRegular(path);
    }
    FileDescriptor file(::open(path.c_str(), flags));
    if (!file) {
        const int error = errno;
        struct stat st {};
        if (link == MetadataLink::refused && error == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            throw std::runtime_error(
                fmt::format("The package's metadata file '{}' is a symbolic link, not a regular file", path));
        }
        // The YAML reader's own error for a file that cannot be opened.
        throw YAML::BadFile(path);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        throw SystemError::withReason(errno, "Cannot read the package's metadata file " + path);
    }
    if (!S_ISREG(st.st_mode)) {
        refuseNotRegular(path);
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw SystemError::withReason(errno, "Cannot read the package's metadata file " + path);
        }
        if (n == 0) {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

void Package::load(const std::string& path, MetadataLink link)
{
    const YAML::Node root = YAML::Load(readMetadataFile(path, link));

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
        // A name listed twice is one dependency: it is ordered and recorded once.
        depends.clear();
        std::unordered_set<std::string> seen;
        for (std::string& dependency : dependsNode.as<std::vector<std::string>>()) {
            if (seen.insert(dependency).second) {
                depends.push_back(std::move(dependency));
            }
        }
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
