#pragma once

#include <string>
#include <vector>

// Validation and ordering of package versions: dot-separated components of ASCII
// letters and digits, compared run by run, digit runs numerically.
namespace Corvane::Linux::VersionUtils {

// Throws std::runtime_error naming the whole version when it is not valid.
std::vector<std::string> parseVersionComponents(const std::string& version);

// Never throws.
bool isValidVersion(const std::string& version);

// -1, 0 or 1; throws the error of the first invalid argument (lhs first).
int compareVersions(const std::string& lhs, const std::string& rhs);

} // namespace Corvane::Linux::VersionUtils
