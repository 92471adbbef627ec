#pragma once

#include "core/PkgConfig.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Corvane::Linux {

// The server answered a transfer with an HTTP status of 400 or more.
class HttpStatusError : public std::runtime_error {
public:
    HttpStatusError(const std::string& message, long status) : std::runtime_error(message), code(status) {}
    long status() const noexcept { return code; }

private:
    long code;
};

// A listing longer than PackageFetcher::listingLimit; a second attempt is no better.
class ListingTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Turns a package name into the path of its newest archive in the local archive cache:
// resolves the name over the repository's HTML directory listings and downloads the
// archive unless the cache holds it. Owns nothing but its copy of the configuration;
// keeps no listing between calls.
class PackageFetcher {
public:
    // One link of a directory listing: the name it stands for, its percent-escapes
    // decoded, and its target as the page wrote it, which is what addresses use.
    struct RepoEntry {
        std::string name;
        bool isDirectory = false;
        std::string href;

        bool operator==(const RepoEntry&) const = default;
    };

    // An archive's place in the repository: the names of its directories there, and its
    // address below the repository's, made of the listings' own link targets.
    struct ArchivePlace {
        std::string os; // empty for a package directory at the top of the repository
        std::string name;
        std::string version;
        std::string address;

        // [os/]name/version/archive name, the names as the repository holds them.
        std::filesystem::path relativePath() const;
    };

    // Where a fetched archive came from: its place in the repository, which its
    // package.yml must describe, its address and its path in the cache.
    struct FetchedArchive {
        std::filesystem::path path;
        std::string url;
        std::string os; // empty for a package directory at the top of the repository
        std::string name;
        std::string version;
    };

    // No listing is held beyond this many bytes, whatever a server sends.
    static constexpr std::size_t listingLimit = 16 * 1024 * 1024;

    explicit PackageFetcher(PkgConfig config);

    std::filesystem::path fetch(const std::string& name) const;
    FetchedArchive fetchArchive(const std::string& name) const;

    std::filesystem::path resolvePackageRelativePath(const std::string& name) const;
    ArchivePlace resolvePackage(const std::string& name) const;
    std::optional<ArchivePlace> resolveInBaseDirectory(const std::string& name) const;
    // An empty osDirectory stands for the top of the repository.
    ArchivePlace resolveInsideOsDirectory(const RepoEntry& osDirectory, const RepoEntry& packageDirectory) const;
    RepoEntry resolveLatestVersion(const std::string& packageDirectoryUrl) const;
    std::vector<RepoEntry> listDirectory(const std::string& url) const;
    // An OS directory's entries as listDirectory finds them, but only a refusal (4xx) or
    // an empty listing of the directory itself leads to its index page, and a refusal of
    // both lists nothing.
    std::vector<RepoEntry> listOsDirectory(const std::string& url) const;
    std::filesystem::path cachePath(const std::filesystem::path& relativePath) const;

    // In time linear in the page's length and constant stack, whatever the page holds.
    static std::vector<RepoEntry> parseDirectoryEntries(const std::string& html);
    // The value of every href attribute of a page, in document order, before the entry
    // rules look at it.
    static std::vector<std::string_view> linkTargets(std::string_view html);
    static std::string joinUrl(const std::string& base, const std::string& relative);
    static std::string trimTrailingSlash(std::string text);
    static std::string packageFileName(const std::string& name, const std::string& version);
    // A link target's percent-escapes turned into the bytes they stand for; a "%" that
    // two hexadecimal digits do not follow stands for itself.
    static std::string decodePercentEscapes(std::string_view text);
    // A name as one segment of an address: every byte but letters, digits and
    // "-._~!$&'()*+,;=:@" written as a percent-escape.
    static std::string escapePathSegment(std::string_view text);

    // Whole response body, at most listingLimit bytes (ListingTooLarge beyond); an HTTP
    // status of 400 or more is a failure (HttpStatusError). Both transfers
    // follow at most 30 redirects, and none from https to http. Inside an
    // InterruptGuard a signal ends them promptly with Corvane::Interrupted.
    static std::string fetchText(const std::string& url);
    // Writes the response body into `destination`, reporting progress on standard error;
    // on failure, an interruption included, the file is removed.
    static void downloadFile(const std::string& url, const std::filesystem::path& destination);
    // The same into a file already open for writing; the caller owns and removes it.
    static void downloadInto(const std::string& url, int descriptor);

    // A directory entry that names one element below its listing, so that it can go into
    // an address and a cache path without leaving the directory.
    static bool isUsableDirectory(const RepoEntry& entry);

private:
    PkgConfig pkgConfig;
};

} // namespace Corvane::Linux
