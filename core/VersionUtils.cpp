/*
 * Splits versions at the dots, checks each component and compares two versions component by
 * component from the left. Inside a component, runs of digits and runs of letters are compared in
 * turn, and the first difference decides. parseVersionComponents is the single gate:
 * isValidVersion turns its exception into false, and compareVersions passes both arguments through
 * it, so the helpers below it only meet non-empty components of ASCII letters and digits.
 */
#include "core/VersionUtils.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace Corvane::Linux::VersionUtils {

namespace {

// Locale-free on purpose: a version must order the same on every machine.
bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void validateVersionComponent(const std::string& component, const std::string& version)
{
    for (char c : component) {
        if (!isAsciiDigit(c) && !isAsciiLetter(c)) {
            throw std::runtime_error(fmt::format(
                "Invalid package version format '{}': only letters, digits and dots are allowed", version));
        }
    }
}

bool isZeroComponent(const std::string& component)
{
    return !component.empty() && std::all_of(component.begin(), component.end(), [](char c) { return c == '0'; });
}

// 1.0.0 and 1 are the same version; the first component always stays.
void trimTrailingZeroComponents(std::vector<std::string>& components)
{
    // "1.0.0" shrinks to "1" and "0.0" to "0". A component such as "0a" is not zero and stops the
    // trimming.
    while (components.size() > 1 && isZeroComponent(components.back())) {
        components.pop_back();
    }
}

// Gives the index just past the run of digits or non-digits that begins at start. start must lie
// inside the text, since its character decides the kind of run: in "rc10", 0 gives 2 and 2 gives
// 4.
std::size_t runEnd(const std::string& text, std::size_t start)
{
    const bool digits = isAsciiDigit(text[start]);
    std::size_t end = start;
    while (end < text.size() && isAsciiDigit(text[end]) == digits) {
        ++end;
    }
    return end;
}

// Compares by value without converting to an integer, so a run of any length cannot overflow. Both
// runs must be non-empty.
int compareDigitRuns(std::string_view a, std::string_view b)
{
    auto stripZeros = [](std::string_view run) {
        const std::size_t first = run.find_first_not_of('0');
        // A run of zeros keeps its last one, so "000" becomes "0" and not an empty run.
        return first == std::string_view::npos ? run.substr(run.size() - 1) : run.substr(first);
    };
    a = stripZeros(a);
    b = stripZeros(b);
    // Without leading zeros the longer number is the larger one: "10" beats "9". At equal length,
    // character order is numeric order.
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Plain byte order, so "B" sorts before "a"; when one run begins the other, the shorter comes
// first.
int compareBytes(std::string_view a, std::string_view b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

int compareComponents(const std::string& a, const std::string& b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    for (;;) {
        if (i >= a.size()) {
            // A component that runs out first is the smaller one: "1" sorts before "1a".
            return j < b.size() ? -1 : 0;
        }
        if (j >= b.size()) {
            return 1;
        }
        const std::size_t iEnd = runEnd(a, i);
        const std::size_t jEnd = runEnd(b, j);
        const std::string_view runA(a.data() + i, iEnd - i);
        const std::string_view runB(b.data() + j, jEnd - j);
        // A digit run against a letter run goes by bytes, and ASCII digits come before letters, so
        // "1" sorts before "a".
        const bool bothDigits = isAsciiDigit(a[i]) && isAsciiDigit(b[j]);
        const int c = bothDigits ? compareDigitRuns(runA, runB) : compareBytes(runA, runB);
        if (c != 0) {
            return c;
        }
        i = iEnd;
        j = jEnd;
    }
}

} // namespace

std::vector<std::string> parseVersionComponents(const std::string& version)
{
    if (version.empty()) {
        throw std::runtime_error("Invalid package version format: version must not be empty");
    }
    std::vector<std::string> components;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = version.find('.', start);
        // Two dots in a row, or a dot at either end, produce an empty component here, which the
        // loop below rejects.
        components.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    for (const auto& component : components) {
        if (component.empty()) {
            throw std::runtime_error(fmt::format("Invalid package version format '{}': empty component", version));
        }
        validateVersionComponent(component, version);
    }
    return components;
}

bool isValidVersion(const std::string& version)
{
    try {
        parseVersionComponents(version);
        return true;
    } catch (...) {
        return false;
    }
}

int compareVersions(const std::string& lhs, const std::string& rhs)
{
    static const std::string zero = "0";
    auto left = parseVersionComponents(lhs);
    auto right = parseVersionComponents(rhs);
    trimTrailingZeroComponents(left);
    trimTrailingZeroComponents(right);
    const std::size_t n = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The shorter version is filled up with "0": "1" against "1.a" compares "0" with "a" and
        // comes out smaller.
        const std::string& a = i < left.size() ? left[i] : zero;
        const std::string& b = i < right.size() ? right[i] : zero;
        const int c = compareComponents(a, b);
        if (c != 0) {
            return c;
        }
    }
    return 0;
}

} // namespace Corvane::Linux::VersionUtils
