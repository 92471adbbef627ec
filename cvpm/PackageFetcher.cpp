#include "cvpm/PackageFetcher.h"

#include "core/VersionUtils.h"
#include "core/archive.h"
#include "core/fileDescriptor.h"
#include "core/finally.h"
#include "core/interruption.h"
#include "core/package.h"
#include "core/systemError.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string_view>

namespace fs = std::filesystem;

namespace Corvane::Linux {

namespace {

// One libcurl session: the global initialisation and one easy handle, both released
// on every way out of a transfer.
class CurlSession {
public:
    CurlSession()
    {
        if (curl_global_init(CURL_GLOBAL_ALL) != 0) {
            throw std::runtime_error("curl_global_init failed");
        }
        handle = curl_easy_init();
        if (handle == nullptr) {
            curl_global_cleanup();
            throw std::runtime_error("curl_easy_init failed");
        }
    }
    ~CurlSession()
    {
        curl_easy_cleanup(handle);
        curl_global_cleanup();
    }
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    CURL* handle = nullptr;
};

// A listing body that stops growing at the limit: the transfer fails instead.
struct LimitedBody {
    std::string text;
    bool tooLarge = false;
};

size_t appendToString(char* data, size_t size, size_t count, void* userData)
{
    const size_t bytes = size * count;
    auto* body = static_cast<LimitedBody*>(userData);
    if (bytes > PackageFetcher::listingLimit - body->text.size()) {
        body->tooLarge = true;
        return 0;
    }
    try {
        body->text.append(data, bytes);
    } catch (...) {
        // No exception may cross libcurl; a short count fails the transfer instead.
        return 0;
    }
    return bytes;
}

size_t writeToFile(char* data, size_t size, size_t count, void* userData)
{
    const size_t bytes = size * count;
    // A short count fails the transfer.
    return writeAll(*static_cast<int*>(userData), data, bytes) == bytes ? bytes : 0;
}

// Progress callbacks run often during a transfer (about once a second while it stalls),
// so a nonzero return, which aborts the transfer, ends it promptly once a signal came.
int checkInterruption(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return Interruption::requested() ? 1 : 0;
}

int reportDownload(void* userData, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t, curl_off_t)
{
    if (Interruption::requested()) {
        return 1;
    }
    auto* lastReport = static_cast<std::chrono::steady_clock::time_point*>(userData);
    const auto now = std::chrono::steady_clock::now();
    if (now - *lastReport < std::chrono::seconds(2)) {
        return 0;
    }
    *lastReport = now;
    try {
        std::string line = fmt::format("  Downloaded {} bytes", static_cast<long long>(downloadNow));
        if (downloadTotal > 0) {
            line += fmt::format(" of {}", static_cast<long long>(downloadTotal));
        }
        line += '\n';
        std::cerr << line;
    } catch (...) {
        return 1;
    }
    return 0;
}

bool beginsWithHttps(std::string_view url)
{
    constexpr std::string_view scheme = "https://";
    return url.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
               return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
           });
}

void setCommonOptions(CURL* handle, const std::string& url, curl_write_callback write, void* data)
{
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    // A redirect loop ends with an error instead of running without limit, and a
    // redirect never takes a transfer that began over TLS onto plain HTTP.
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 30L);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, beginsWithHttps(url) ? "https" : "http,https");
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, data);
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

size_t skipBlanks(std::string_view text, size_t at)
{
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    return at;
}

std::vector<PackageFetcher::RepoEntry> usableDirectories(const std::vector<PackageFetcher::RepoEntry>& entries)
{
    std::vector<PackageFetcher::RepoEntry> usable;
    for (const auto& entry : entries) {
        if (PackageFetcher::isUsableDirectory(entry)) {
            usable.push_back(entry);
        }
    }
    return usable;
}

// The first usable directory of that name.
const PackageFetcher::RepoEntry* findDirectory(const std::vector<PackageFetcher::RepoEntry>& entries,
                                               const std::string& name)
{
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const PackageFetcher::RepoEntry& entry) {
        return PackageFetcher::isUsableDirectory(entry) && entry.name == name;
    });
    return found == entries.end() ? nullptr : &*found;
}

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool startsLikeBzip2(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    char magic[3] = {};
    in.read(magic, sizeof magic);
    return in.gcount() == sizeof magic && std::string_view(magic, sizeof magic) == "BZh";
}

} // namespace

PackageFetcher::PackageFetcher(PkgConfig config) : pkgConfig(std::move(config)) {}

fs::path PackageFetcher::fetch(const std::string& name) const
{
    return fetchArchive(name).path;
}

PackageFetcher::FetchedArchive PackageFetcher::fetchArchive(const std::string& name) const
{
    std::cerr << "Resolving " << name << "...\n";
    const ArchivePlace place = resolvePackage(name);
    FetchedArchive fetched;
    fetched.path = cachePath(place.relativePath());
    fetched.url = joinUrl(trimTrailingSlash(pkgConfig.pkgRepoUrl), place.address);
    fetched.os = place.os;
    fetched.name = place.name;
    fetched.version = place.version;
    const fs::path& destination = fetched.path;

    if (fs::exists(fs::symlink_status(destination))) {
        std::cerr << "Using cached archive for " << name << " (not yet installed).\n";
        return fetched;
    }

    if (destination.has_parent_path()) {
        fs::create_directories(destination.parent_path());
    }
    // Runs into other prefixes share the cache, so each download writes a file of its
    // own, created exclusively; only a complete one, on disk, takes the archive's name.
    std::string download = destination.string() + ".XXXXXX.part";
    FileDescriptor file(::mkostemps(download.data(), 5, O_CLOEXEC));
    if (!file) {
        throw SystemError::withReason(errno, fmt::format("Failed to open '{}' for writing", download));
    }
    Finally removeDownload([&download] { ::unlink(download.c_str()); });
    if (::fchmod(file.get(), 0644) != 0) {
        throw SystemError::withReason(errno, fmt::format("Failed to open '{}' for writing", download));
    }

    std::cerr << "Downloading " << name << "...\n";
    downloadInto(fetched.url, file.get());
    if (::fsync(file.get()) != 0 || file.close() != 0) {
        throw SystemError::withReason(errno, fmt::format("Failed to download '{}' into '{}'", fetched.url, download));
    }
    if (!startsLikeBzip2(download)) {
        // A server that answers with an error page and status 200 must not leave that page
        // in the cache, where it would count as the archive from then on.
        throw std::runtime_error(
            fmt::format("Failed to download '{}': not a bzip2-compressed package archive", fetched.url));
    }
    fs::rename(download, destination);
    removeDownload.dismiss();
    std::cerr << "Downloaded " << name << " (installation follows dependency confirmation).\n";
    return fetched;
}

fs::path PackageFetcher::ArchivePlace::relativePath() const
{
    return fs::path(os) / name / version / packageFileName(name, version);
}

fs::path PackageFetcher::resolvePackageRelativePath(const std::string& name) const
{
    return resolvePackage(name).relativePath();
}

PackageFetcher::ArchivePlace PackageFetcher::resolvePackage(const std::string& name) const
{
    if (name.empty()) {
        throw std::runtime_error("Package name cannot be empty");
    }
    if (std::optional<ArchivePlace> inBase = resolveInBaseDirectory(name)) {
        return *std::move(inBase);
    }

    std::vector<std::pair<RepoEntry, RepoEntry>> found; // OS directory, package directory
    for (const auto& osDirectory : usableDirectories(listDirectory(pkgConfig.pkgRepoUrl))) {
        const std::vector<RepoEntry> entries = listOsDirectory(joinUrl(pkgConfig.pkgRepoUrl, osDirectory.href));
        if (const RepoEntry* packageDirectory = findDirectory(entries, name)) {
            found.emplace_back(osDirectory, *packageDirectory);
        }
    }
    if (found.size() > 1) {
        throw std::runtime_error(fmt::format("Package '{}' was found in multiple repository OS directories", name));
    }
    if (found.empty()) {
        throw std::runtime_error(
            fmt::format("Package '{}' was not found in repository '{}'", name, pkgConfig.pkgRepoUrl));
    }
    return resolveInsideOsDirectory(found.front().first, found.front().second);
}

std::optional<PackageFetcher::ArchivePlace> PackageFetcher::resolveInBaseDirectory(const std::string& name) const
{
    const std::vector<RepoEntry> entries = listDirectory(pkgConfig.pkgRepoUrl);
    if (const RepoEntry* packageDirectory = findDirectory(entries, name)) {
        return resolveInsideOsDirectory(RepoEntry{}, *packageDirectory);
    }
    return std::nullopt;
}

PackageFetcher::ArchivePlace PackageFetcher::resolveInsideOsDirectory(const RepoEntry& osDirectory,
                                                                      const RepoEntry& packageDirectory) const
{
    const std::string packageAddress = osDirectory.name.empty()
                                           ? packageDirectory.href
                                           : fmt::format("{}/{}", osDirectory.href, packageDirectory.href);
    const RepoEntry version = resolveLatestVersion(joinUrl(pkgConfig.pkgRepoUrl, packageAddress));
    ArchivePlace place;
    place.os = osDirectory.name;
    place.name = packageDirectory.name;
    place.version = version.name;
    place.address = fmt::format("{}/{}/{}", packageAddress, version.href,
                                escapePathSegment(packageFileName(place.name, place.version)));
    return place;
}

PackageFetcher::RepoEntry PackageFetcher::resolveLatestVersion(const std::string& packageDirectoryUrl) const
{
    std::vector<RepoEntry> versions = usableDirectories(listDirectory(packageDirectoryUrl));
    if (versions.empty()) {
        throw std::runtime_error(fmt::format("No package versions found at '{}'", packageDirectoryUrl));
    }
    std::sort(versions.begin(), versions.end(), [](const RepoEntry& a, const RepoEntry& b) {
        return VersionUtils::compareVersions(a.name, b.name) > 0;
    });
    return versions.front();
}

std::vector<PackageFetcher::RepoEntry> PackageFetcher::listDirectory(const std::string& url) const
{
    try {
        auto entries = parseDirectoryEntries(fetchText(url));
        if (!entries.empty()) {
            return entries;
        }
    } catch (const Interrupted&) {
        // The run is to stop: no second transfer for the index page.
        throw;
    } catch (const ListingTooLarge&) {
        throw;
    } catch (const std::runtime_error&) {
        // Some servers list a directory only through its index page; try that next.
    }
    return parseDirectoryEntries(fetchText(joinUrl(url, "index.html")));
}

std::vector<PackageFetcher::RepoEntry> PackageFetcher::listOsDirectory(const std::string& url) const
{
    // An empty directory, or one the server refuses to list, holds no packages, and the
    // other directories still count. Any other failure of the directory's own address
    // (a server error, a connection that fails) leaves open what it holds, whatever its
    // index page says, so the resolution cannot go on without it.
    try {
        auto entries = parseDirectoryEntries(fetchText(url));
        if (!entries.empty()) {
            return entries;
        }
    } catch (const HttpStatusError& error) {
        if (error.status() >= 500) {
            throw;
        }
    }
    try {
        return parseDirectoryEntries(fetchText(joinUrl(url, "index.html")));
    } catch (const HttpStatusError& error) {
        if (error.status() >= 500) {
            throw;
        }
    }
    return {};
}

fs::path PackageFetcher::cachePath(const fs::path& relativePath) const
{
    return fs::path(pkgConfig.pkgRepoCachePath) / relativePath;
}

// The link targets of a page, as href\s*=\s*["']([^"']+)["'] finds them when each search
// resumes where the previous match ended, but in one pass over the text and without
// recursion, so that no page, however long its attribute values or blank runs, can
// exhaust the stack. The pattern is deterministic: the blanks are taken whole, the value
// runs to the first quote of either kind. So when an attempt at a "href" fails, no later
// start inside the part it read can match, and the search goes on from where it stopped.
std::vector<std::string_view> PackageFetcher::linkTargets(std::string_view html)
{
    std::vector<std::string_view> targets;
    size_t from = 0;
    while ((from = html.find("href", from)) != std::string_view::npos) {
        size_t at = skipBlanks(html, from + 4);
        if (at == html.size() || html[at] != '=') {
            from = at;
            continue;
        }
        at = skipBlanks(html, at + 1);
        if (at == html.size() || (html[at] != '"' && html[at] != '\'')) {
            from = at;
            continue;
        }
        const size_t begin = at + 1;
        const size_t end = html.find_first_of("\"'", begin);
        if (end == std::string_view::npos) {
            // No quote closes this value, so none is left to open a later one either.
            break;
        }
        if (end == begin) {
            from = end;
            continue;
        }
        targets.push_back(html.substr(begin, end - begin));
        from = end + 1;
    }
    return targets;
}

std::vector<PackageFetcher::RepoEntry> PackageFetcher::parseDirectoryEntries(const std::string& html)
{
    std::vector<RepoEntry> entries;
    for (const std::string_view link : linkTargets(html)) {
        std::string target(link.substr(0, link.find('#')));
        if (target.empty()) {
            continue;
        }
        target = target.substr(0, target.find('?'));
        if (target.empty() || target == "../" || target == "..") {
            continue;
        }
        bool isDirectory = false;
        if (target.back() == '/') {
            target.pop_back();
            isDirectory = true;
            if (target.empty()) {
                continue;
            }
        }
        if (target.find("://") != std::string::npos || target.front() == '/') {
            continue;
        }
        std::string name = decodePercentEscapes(target);
        entries.push_back(RepoEntry{std::move(name), isDirectory, std::move(target)});
    }
    return entries;
}

bool PackageFetcher::isUsableDirectory(const RepoEntry& entry)
{
    return entry.isDirectory && usableAsPathComponent(entry.name);
}

std::string PackageFetcher::joinUrl(const std::string& base, const std::string& relative)
{
    return fmt::format("{}/{}", trimTrailingSlash(base), relative);
}

std::string PackageFetcher::trimTrailingSlash(std::string text)
{
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

std::string PackageFetcher::packageFileName(const std::string& name, const std::string& version)
{
    return packageArchiveName(name, version, CpuArch::x64);
}

std::string PackageFetcher::decodePercentEscapes(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size() && hexDigitValue(text[at + 1]) >= 0 &&
            hexDigitValue(text[at + 2]) >= 0) {
            decoded += static_cast<char>(hexDigitValue(text[at + 1]) * 16 + hexDigitValue(text[at + 2]));
            at += 2;
        } else {
            decoded += text[at];
        }
    }
    return decoded;
}

std::string PackageFetcher::escapePathSegment(std::string_view text)
{
    constexpr std::string_view kept = "-._~!$&'()*+,;=:@";
    std::string escaped;
    for (const char c : text) {
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alphanumeric || kept.find(c) != std::string_view::npos) {
            escaped += c;
        } else {
            escaped += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return escaped;
}

std::string PackageFetcher::fetchText(const std::string& url)
{
    CurlSession session;
    LimitedBody body;
    setCommonOptions(session.handle, url, appendToString, &body);
    curl_easy_setopt(session.handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(session.handle, CURLOPT_XFERINFOFUNCTION, checkInterruption);
    const CURLcode code = curl_easy_perform(session.handle);
    Interruption::throwIfRequested();
    if (body.tooLarge) {
        throw ListingTooLarge(
            fmt::format("Failed to fetch '{}': the listing is larger than {} MiB", url, listingLimit / (1024 * 1024)));
    }
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(session.handle, CURLINFO_RESPONSE_CODE, &status);
        throw HttpStatusError(fmt::format("Failed to fetch '{}': {}", url, curl_easy_strerror(code)), status);
    }
    if (code != CURLE_OK) {
        throw std::runtime_error(fmt::format("Failed to fetch '{}': {}", url, curl_easy_strerror(code)));
    }
    return std::move(body.text);
}

void PackageFetcher::downloadFile(const std::string& url, const fs::path& destination)
{
    FileDescriptor file(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) {
        throw std::runtime_error(fmt::format("Failed to open '{}' for writing", destination.string()));
    }
    Finally removeFile([&destination] { ::unlink(destination.c_str()); });
    downloadInto(url, file.get());
    if (file.close() != 0) {
        throw SystemError::withReason(errno, fmt::format("Failed to download '{}' into '{}'", url, destination.string()));
    }
    removeFile.dismiss();
}

void PackageFetcher::downloadInto(const std::string& url, int descriptor)
{
    CurlSession session;
    setCommonOptions(session.handle, url, writeToFile, &descriptor);

    auto lastReport = std::chrono::steady_clock::now();
    curl_easy_setopt(session.handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(session.handle, CURLOPT_XFERINFOFUNCTION, reportDownload);
    curl_easy_setopt(session.handle, CURLOPT_XFERINFODATA, &lastReport);

    const CURLcode code = curl_easy_perform(session.handle);
    Interruption::throwIfRequested();
    if (code != CURLE_OK) {
        throw std::runtime_error(fmt::format("Failed to download '{}': {}", url, curl_easy_strerror(code)));
    }
}

} // namespace Corvane::Linux
