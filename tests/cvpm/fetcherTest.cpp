/*
 * Drives PackageFetcher through its whole course: reading links out of a listing page, choosing a
 * package's archive from nested listings, transferring it and keeping it in a cache directory.
 * Most checks are tables of rows run as parameterised tests, and the expected failures are
 * compared as message text caught by errorOf. Real server processes answer the transfers; fixtures
 * start them per suite in static members or per test in plain ones, in both cases after the
 * directory that they serve. Server logs grow over a suite, so tests that share a server measure
 * the difference between two readings. Where a test must show that a request was not made or not
 * repeated, it counts log lines instead of relying on the error.
 */
#include "cvpm/PackageFetcher.h"

#include "core/VersionUtils.h"
#include "core/interruption.h"
#include "tests/common/httpServer.h"
#include "tests/common/testSupport.h"
#include "tests/cvpm/cvpmTestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Corvane::Linux::PackageFetcher;
using Corvane::Linux::PkgConfig;
using Corvane::Test::HttpServer;
using Corvane::Test::ScratchDir;
using Corvane::Test::readFile;
using Corvane::Test::writeFile;
using namespace Corvane::Test::Cvpm;
using Entry = PackageFetcher::RepoEntry;

namespace {

// How often `part` stands in `text` (a server's log of its requests).
int occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    // The search resumes one character after the last hit, not after its end, so overlapping hits
    // count too: "aa" stands twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Turns a thrown std::exception into its text, and a normal return into an empty string. A test
// that expects a message therefore also fails when nothing is thrown. Exceptions of other types
// pass through.
std::string errorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// ---- Listing pages -------------------------------------------------------------

struct ListingCase {
    const char* name;
    // The page as received, quotes and control characters included.
    std::string html;
    // Expected entries in page order, duplicates kept. An entry holds the decoded name, whether
    // the link ended in a slash, and the link as written without that slash: "a%20b/" gives {"a
    // b", true, "a%20b"}.
    std::vector<Entry> entries;
};

// Named rows print as their names in test listings.
void PrintTo(const ListingCase& row, std::ostream* out)
{
    *out << row.name;
}

// The rows fix the order of the steps. A fragment or query is cut first, so "a/#top" still counts
// as a directory and "#only" leaves nothing. Then one trailing slash goes, which turns "..//" into
// "../"; such an entry survives parsing and is refused later by isUsableDirectory. Decoding comes
// last and runs once: in "%%41" the first percent sign has no two hex digits after it and stays,
// while "%41" becomes "A". The search is for lower-case "href" anywhere, so "data-href" matches
// and "HREF" does not, and the closing quote need not be of the opening kind.
const ListingCase listingCases[] = {
    {"PythonListing",
     R"(<ul><li><a href="linux/">linux/</a></li><li><a href="notes.txt">notes.txt</a></li></ul>)",
     {{"linux", true, "linux"}, {"notes.txt", false, "notes.txt"}}},
    {"NginxListingDropsParent",
     "<a href=\"../\">../</a>\n<a href=\"1.0/\">1.0/</a>   26-Dec-2026\n<a href=\"a-1.0-x64.cvpm.tar.bz2\">x</a>",
     {{"1.0", true, "1.0"}, {"a-1.0-x64.cvpm.tar.bz2", false, "a-1.0-x64.cvpm.tar.bz2"}}},
    {"FragmentAndQueryGo",
     R"(<a href="a/#top"></a><a href="b?C=M;O=A"></a><a href="#only"></a><a href="?only"></a><a href="c#x?y"></a>)",
     {{"a", true, "a"}, {"b", false, "b"}, {"c", false, "c"}}},
    {"DotsAreKeptOrDroppedAsWritten",
     R"(<a href=".."></a><a href="../"></a><a href="./"></a><a href="..//"></a><a href="/"></a>)",
     {{".", true, "."}, {"../", true, "../"}}},
    {"NestedAbsoluteAndSchemes",
     R"(<a href="x/y/"></a><a href="http://other/z/"></a><a href="/root/"></a><a href="mailto:me@example.org"></a>)",
     {{"x/y", true, "x/y"}, {"mailto:me@example.org", false, "mailto:me@example.org"}}},
    {"AttributeSpellings",
     "<a HREF=\"upper/\"></a><a data-href=\"data/\"></a><a href = 'single/'></a><a href=\"mixed/'></a>"
     "<a href\n=\n\"spaced/\"></a>",
     {{"data", true, "data"}, {"single", true, "single"}, {"mixed", true, "mixed"}, {"spaced", true, "spaced"}}},
    {"EscapesDecodedNothingMerged",
     R"(<a href="a%20b/"></a><a href="a%20b/"></a><a href="lib%2B%2b/"></a><a href="&amp;/"></a><a href="a+b"></a>)",
     {{"a b", true, "a%20b"}, {"a b", true, "a%20b"}, {"lib++", true, "lib%2B%2b"}, {"&amp;", true, "&amp;"},
      {"a+b", false, "a+b"}}},
    {"EscapesThatStandForNothingStay", R"(<a href="100%/"></a><a href="%zz%4/"></a><a href="%%41/"></a>)",
     {{"100%", true, "100%"}, {"%zz%4", true, "%zz%4"}, {"%A", true, "%%41"}}},
    // Decoded, these are no single path component: the directory rules leave them out.
    {"EscapedSlashDotsAndNul",
     R"(<a href="%2E%2E/"></a><a href="%2e/"></a><a href="a%2Fb/"></a><a href="%2F/"></a><a href="1%00/"></a>)",
     {{"..", true, "%2E%2E"}, {".", true, "%2e"}, {"a/b", true, "a%2Fb"}, {"/", true, "%2F"},
      {std::string("1\0", 2), true, "1%00"}}},
    {"NoLinks", "<html><body>empty</body></html>", {}},
    {"EveryBlankOfTheCLocale", "<a href\v=\f'a/'><a href\r\n= \t\"b\"><a href\xa0='c/'>",
     {{"a", true, "a"}, {"b", false, "b"}}},
    {"UnterminatedQuoteRunsToTheNextQuote", R"(<a href="open <a href='b/'>)",
     {{"open <a href=", false, "open <a href="}}},
    {"EmptyValueIsNoLink", R"(<a href=""><a href=''x/'>)", {}},
    // Pages that overflowed the stack of a backtracking matcher: each parses like any other.
    {"MegabyteHref", "<a href=\"" + std::string(1 << 20, 'x') + "/\">x</a><a href=\"next/\">",
     {{std::string(1 << 20, 'x'), true, std::string(1 << 20, 'x')}, {"next", true, "next"}}},
    {"MegabyteOfBlanksAroundEquals",
     "<a href" + std::string(1 << 20, ' ') + "=" + std::string(1 << 20, '\t') + "'far/'><a href='near/'>",
     {{"far", true, "far"}, {"near", true, "near"}}},
    {"MegabyteOfBlanksWithoutEquals", "<a href" + std::string(1 << 20, ' ') + "x='no/'><a href='yes/'>",
     {{"yes", true, "yes"}}},
    {"MegabyteUnterminatedQuote", "<a href=\"" + std::string(1 << 20, 'x'), {}},
};

class PackageFetcherListing : public testing::TestWithParam<ListingCase> {};

TEST_P(PackageFetcherListing, KeepsOnlyRelativeLinks)
{
    // Whole vectors are compared, so a lost, merged or reordered link fails as surely as a wrongly
    // decoded one.
    EXPECT_EQ(PackageFetcher::parseDirectoryEntries(GetParam().html), GetParam().entries);
}

// GoogleTest builds the test's name from the row's name, which must therefore be unique in its
// table and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(cvpm, PackageFetcherListing, testing::ValuesIn(listingCases),
                         [](const testing::TestParamInfo<ListingCase>& row) { return row.param.name; });

// The link search as it was, with std::regex: the reference for texts short enough for
// its backtracking.
std::vector<std::string> linksByRegex(const std::string& html)
{
    // Static, so the pattern is compiled once and not in each of the 200000 rounds that call this.
    // The value needs at least one character that is no quote, and either quote closes it,
    // whichever one opened it.
    static const std::regex hrefPattern(R"(href\s*=\s*["']([^"']+)["'])", std::regex::ECMAScript);
    std::vector<std::string> links;
    for (auto match = std::sregex_iterator(html.begin(), html.end(), hrefPattern); match != std::sregex_iterator();
         ++match) {
        // Group 1 is the value without its quotes.
        links.push_back((*match)[1].str());
    }
    return links;
}

// Makes a failing text readable and unambiguous: a tab prints as \x09, and a backslash is itself
// escaped so that it can't be taken for the start of such a code.
std::string escaped(const std::string& text)
{
    std::string out;
    // The bytes are read as unsigned because the noise holds 0xa0. As a signed char it would be
    // -96 and be formatted as "-60" instead of "a0".
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out;
}

// A short text of link attempts and noise from a small alphabet: "href", blanks of
// each kind, "=", both quotes and the characters that the entry rules look at. Each
// part of an attempt may be missing, so that most texts hold links and near misses.
std::string randomListingText(std::mt19937& random)
{
    // The last character, 0xa0, is a blank in some character sets but not in the C locale, so
    // neither search may skip it around the equals sign.
    const std::string noise = "href= \t\n\v\f\r\"'#?/.a\xa0";
    const std::string blanks = " \t\n\v\f\r";
    const std::string quotes = "\"'";
    auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
    // Gives between none and `most` characters, each drawn independently, so repeats are possible
    // and an empty result is common for small values of `most`.
    auto some = [&](const std::string& from, int most) {
        std::string out;
        for (int n = std::uniform_int_distribution<int>(0, most)(random); n > 0; --n) {
            out += from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
        }
        return out;
    };
    std::string text;
    for (int part = std::uniform_int_distribution<int>(1, 4)(random); part > 0; --part) {
        text += some(noise, 3);
        if (chance(0.2)) {
            // About one part in five is noise alone, which separates or spoils the attempts around
            // it.
            continue;
        }
        // In the other tenth of the attempts, up to four letters of "href" come in random order,
        // as in "hrf" or "eerh".
        text += chance(0.9) ? "href" : some("href", 4);
        text += some(blanks, 2);
        text += chance(0.85) ? "=" : "";
        text += some(blanks, 2);
        // Two draws of at most one quote give no, one or two quotes. Two in a row make an empty
        // value, which is no link, although the second quote can't open one either without a new
        // "href=".
        text += chance(0.85) ? some(quotes, 1) + some(quotes, 1) : "";
        text += some(noise, 4);
        text += chance(0.8) ? some(quotes, 1) : "";
    }
    return text;
}

TEST(cvpmFetcherListingEquivalence, ShortTextsYieldTheLinksTheRegularExpressionFinds)
{
    // The fixed seed repeats the same texts on each run with the same standard library, so a
    // failure can be reproduced. The distributions, unlike the generator, may give other values
    // under another library.
    std::mt19937 random(20240611);
    int withLinks = 0;
    for (int round = 0; round < 200000; ++round) {
        const std::string text = randomListingText(random);
        const auto expected = linksByRegex(text);
        withLinks += expected.empty() ? 0 : 1;
        const auto found = PackageFetcher::linkTargets(text);
        // An assertion, not an expectation: the first difference ends the test instead of flooding
        // the output with up to 200000 failures. The text is escaped because most of its blanks
        // would be invisible.
        ASSERT_EQ(std::vector<std::string>(found.begin(), found.end()), expected)
            << "text: \"" << escaped(text) << '"';
    }
    // The texts must hold links, not only near misses.
    EXPECT_GT(withLinks, 50000);
}

TEST(cvpmFetcherNames, UsableDirectoriesStayInsideTheirListing)
{
    // The verdict rests on the decoded name, the first value. "%252e%252e" decodes once to
    // "%2e%2e", an ordinary name, and is usable, whereas "%2E%2E" decodes to ".." and would climb
    // out of the listing. The name with a NUL is built with an explicit length of 4, since a plain
    // literal would end after the two dots and test the ".." rule again.
    const struct {
        Entry entry;
        bool usable;
    } rows[] = {
        {{"1.0", true, "1.0"}, true},     {{"linux", true, "linux"}, true}, {{"%2e%2e", true, "%252e%252e"}, true},
        {{"1.0", false, "1.0"}, false},   {{".", true, "."}, false},        {{"..", true, "%2E%2E"}, false},
        {{"../", true, "../"}, false},    {{"a/b", true, "a%2Fb"}, false},  {{"", true, ""}, false},
        {{std::string("..\0x", 4), true, "..%00x"}, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(PackageFetcher::isUsableDirectory(row.entry), row.usable) << row.entry.name;
    }
}

TEST(cvpmFetcherNames, AddressesAndArchiveNames)
{
    // Trailing slashes of the base are all dropped before one is inserted, but the second part is
    // taken as it stands. A leading slash there gives the double slash of the next check.
    EXPECT_EQ(PackageFetcher::joinUrl("http://h/repo///", "linux"), "http://h/repo/linux");
    EXPECT_EQ(PackageFetcher::joinUrl("http://h/repo", "/linux"), "http://h/repo//linux");
    EXPECT_EQ(PackageFetcher::joinUrl("http://h", "a/b/c"), "http://h/a/b/c");
    EXPECT_EQ(PackageFetcher::trimTrailingSlash("x//"), "x");
    EXPECT_EQ(PackageFetcher::trimTrailingSlash("///"), "");
    EXPECT_EQ(PackageFetcher::packageFileName("hello", "1.10"), "hello-1.10-x64.cvpm.tar.bz2");

    PkgConfig config;
    config.pkgRepoCachePath = "cache";
    // The path relative to the repository is hung unchanged below the cache directory, so the
    // cache mirrors the repository's layout.
    EXPECT_EQ(PackageFetcher(config).cachePath("linux/a/1.0/a.tar"), fs::path("cache/linux/a/1.0/a.tar"));
}

// ---- Transfers against a server of the tests' own --------------------------------

class cvpmTransfers : public testing::Test {
protected:
    // Runs once for each suite built on this fixture, the derived parameterised ones included.
    // They reuse the same static members one after another, which works because TearDownTestSuite
    // empties them in between.
    static void SetUpTestSuite()
    {
        root = std::make_unique<ScratchDir>("cvpm-fault-root-");
        std::string body;
        // The repeating alphabet gives exactly 20000 bytes with known content. The progress test
        // expects that size as its total, so the two must change together.
        for (int i = 0; i < 20000; ++i) {
            body += static_cast<char>('a' + i % 26);
        }
        writeFile(*root / "files" / "blob.bin", body);
        writeFile(*root / "files" / "page.txt", "the final page\n");
        // A complete small repository beside the loose files, for the test that interrupts a whole
        // fetch and not just one transfer.
        publish(*root / "repo", {"big", "1.0", {}, {{"blob", body}}});
        server = std::make_unique<HttpServer>(std::vector<std::string>{
            "/usr/bin/python3", dataDir() + "/faultServer.py", "{port}", root->path().string()});
    }
    static void TearDownTestSuite()
    {
        // The server goes before the directory that it serves.
        server.reset();
        root.reset();
    }

    // The path must start with a slash, as the server's address is put in front of it without a
    // separator.
    static std::string at(const std::string& path) { return server->url() + path; }

    // The server writes each request's address on a line of its own.
    static int requestsFor(const std::string& path)
    {
        // Whole lines are compared, so a request for "/cut/files/x" is not counted as one for
        // "/files/x". The log covers the suite so far; callers that need one test's share subtract
        // an earlier count.
        std::istringstream lines(server->log());
        int count = 0;
        for (std::string line; std::getline(lines, line);) {
            count += line == path ? 1 : 0;
        }
        return count;
    }

    static std::unique_ptr<ScratchDir> root;
    static std::unique_ptr<HttpServer> server;
    // Not static: each test gets a fresh directory, so a check that a file does not exist can't be
    // upset by another test's download.
    ScratchDir scratch{"cvpm-transfer-test-"};
};

std::unique_ptr<ScratchDir> cvpmTransfers::root;
std::unique_ptr<HttpServer> cvpmTransfers::server;

TEST_F(cvpmTransfers, NotFoundFailsWithoutTheErrorPage)
{
    // The part after the address is libcurl's own description of the failure, so these comparisons
    // depend on the wording of the library in use. An HTTP error status has to end the transfer as
    // a failure, or the body of the error page would be returned as if it were a listing.
    const std::string url = at("/files/missing.txt");
    EXPECT_EQ(errorOf([&] { PackageFetcher::fetchText(url); }),
              "Failed to fetch '" + url + "': HTTP response code said error");

    const fs::path destination = scratch / "missing.part";
    EXPECT_EQ(errorOf([&] { PackageFetcher::downloadFile(url, destination); }),
              "Failed to download '" + url + "': HTTP response code said error");
    // Neither the error page nor an empty file may stay behind.
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(cvpmTransfers, RedirectIsFollowed)
{
    EXPECT_EQ(PackageFetcher::fetchText(at("/redirect/files/page.txt")), "the final page\n");
    const fs::path destination = scratch / "page.txt";
    PackageFetcher::downloadFile(at("/redirect/files/blob.bin"), destination);
    // Comparing with the served file shows that the redirect's own response did not end up in
    // front of the final content.
    EXPECT_EQ(readFile(destination), readFile(*root / "files" / "blob.bin"));
}

TEST_F(cvpmTransfers, DownloadCutOffHalfWayLeavesNoFile)
{
    const fs::path destination = scratch / "blob.bin.part";
    const std::string url = at("/cut/files/blob.bin");
    const std::string message = errorOf([&] { PackageFetcher::downloadFile(url, destination); });
    // Only the beginning is compared here, so the test does not depend on how the library
    // describes a broken-off transfer.
    EXPECT_TRUE(message.starts_with("Failed to download '" + url + "': ")) << message;
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(cvpmTransfers, DestinationThatCannotBeOpenedIsRefusedBeforeAnyTransfer)
{
    // Nothing listens on this port: a transfer would fail with another message.
    const Corvane::Test::PortClaim unused;
    const std::string url = "http://127.0.0.1:" + std::to_string(unused.port()) + "/x";
    // The parent directories are missing on purpose: downloadFile does not create them, so opening
    // the file fails.
    const fs::path destination = scratch / "no" / "such" / "dir" / "x.part";
    EXPECT_EQ(errorOf([&] { PackageFetcher::downloadFile(url, destination); }),
              "Failed to open '" + destination.string() + "' for writing");
    // The counterpart of the check above. The same address does give a connection error once a
    // transfer is tried, which shows that the first message came from before that point.
    EXPECT_EQ(errorOf([&] { PackageFetcher::fetchText(url); }),
              "Failed to fetch '" + url + "': Couldn't connect to server");
}

TEST_F(cvpmTransfers, ProgressLinesAppearEveryTwoSecondsWithTheTotalWhenKnown)
{
    // The second path differs in that the total is known, and its pattern demands the total in the
    // line. The first pattern has to match the entire line, so a total printed there would fail.
    const struct {
        const char* path;
        const char* linePattern;
    } rows[] = {
        {"/trickle/files/blob.bin", "  Downloaded [0-9]+ bytes"},
        {"/trickle-length/files/blob.bin", "  Downloaded [0-9]+ bytes of 20000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // Both rows write to the same name, so the second download replaces the file that the
        // first one left.
        const fs::path destination = scratch / "trickled";
        std::string progress;
        const auto start = std::chrono::steady_clock::now();
        {
            // The inner scope limits the capture to the transfer, and the text has to be read
            // before the capture ends.
            Corvane::Test::StderrCapture captured;
            PackageFetcher::downloadFile(at(row.path), destination);
            progress = captured.text();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(readFile(destination), readFile(*root / "files" / "blob.bin"));
        std::istringstream lines(progress);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
            EXPECT_TRUE(std::regex_match(line, std::regex(row.linePattern))) << line;
        }
        // Four pieces a second apart take at least 3 s: one line at least, and never
        // more than one per 2 s of the transfer.
        EXPECT_GE(count, 1) << progress;
        // Dividing two durations gives a whole number, rounded down: a transfer of 3.2 s allows
        // one line and one of 4.1 s allows two. Using the measured time keeps the limit right on a
        // slow machine.
        EXPECT_LE(count, took / std::chrono::seconds(2)) << progress;
    }
}

TEST_F(cvpmTransfers, FastDownloadPrintsNoProgress)
{
    Corvane::Test::StderrCapture captured;
    PackageFetcher::downloadFile(at("/files/blob.bin"), scratch / "fast");
    // The transfer ends well before the first two seconds are over, so no progress line falls due.
    EXPECT_EQ(captured.text(), "");
}

// Chooses between fetchText and downloadFile, which should treat failures and redirects alike and
// differ in the verb of their messages.
enum class Transfer { Listing, Download };

// GoogleTest finds this overload through the namespace of the type, so it has to stay in the same
// namespace as Transfer.
void PrintTo(Transfer transfer, std::ostream* out)
{
    *out << (transfer == Transfer::Listing ? "listing" : "download");
}

// Runs one transfer and gives its error message; a download goes to `destination`.
std::string failureOf(Transfer transfer, const std::string& url, const fs::path& destination)
{
    return errorOf([&] {
        if (transfer == Transfer::Listing) {
            // The listing's text is dropped and `destination` is not used; callers that then check
            // for a missing file pass trivially in this case.
            PackageFetcher::fetchText(url);
        } else {
            PackageFetcher::downloadFile(url, destination);
        }
    });
}

// The part of the message that does not depend on the cause. Callers append the expected reason to
// it.
std::string failurePrefix(Transfer transfer, const std::string& url)
{
    return (transfer == Transfer::Listing ? "Failed to fetch '" : "Failed to download '") + url + "': ";
}

// The base already is a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in testing::Test a second time.
class cvpmRedirectLoop : public cvpmTransfers, public testing::WithParamInterface<Transfer> {};

TEST_P(cvpmRedirectLoop, StopsAfterThirtyRedirects)
{
    const std::string path = "/loop/files/page.txt";
    const fs::path destination = scratch / "page.txt.part";
    // Both parameter values ask the same server for the same path, so the second test finds the
    // first one's 31 requests already in the log.
    const int before = requestsFor(path);
    EXPECT_EQ(failureOf(GetParam(), at(path), destination),
              failurePrefix(GetParam(), at(path)) + "Number of redirects hit maximum amount");
    // The first request and thirty redirects followed from it.
    EXPECT_EQ(requestsFor(path) - before, 31);
    EXPECT_FALSE(fs::exists(destination));
}

INSTANTIATE_TEST_SUITE_P(cvpm, cvpmRedirectLoop, testing::Values(Transfer::Listing, Transfer::Download),
                         [](const testing::TestParamInfo<Transfer>& row) {
                             return row.param == Transfer::Listing ? "Listing" : "Download";
                         });

// ---- Interruption of a transfer by a signal ----------------------------------------

enum class Call { Listing, Download, DirectoryListing, Fetch };

struct InterruptCase {
    const char* name;
    // Which call is blocked when the signal arrives: the two static transfers, or the two fetcher
    // methods built on top of them.
    Call call;
    // The number that the resulting Interrupted must report back, so a fixed value in the code
    // under test would fail on some row.
    int signal;
};

void PrintTo(const InterruptCase& row, std::ostream* out)
{
    *out << row.name;
}

const InterruptCase interruptCases[] = {
    {"ListingBySigint", Call::Listing, SIGINT},
    {"DownloadBySigterm", Call::Download, SIGTERM},
    // An interrupted listing does not go on to ask for the directory's index page.
    {"DirectoryListingBySighup", Call::DirectoryListing, SIGHUP},
    {"FetchBySigterm", Call::Fetch, SIGTERM},
};

class cvpmTransferInterruption : public cvpmTransfers, public testing::WithParamInterface<InterruptCase> {
protected:
    // Counts the marker that the server logs when it holds a transfer back. The number covers the
    // whole suite, so a new stall shows as a change from an earlier reading.
    static int stalledTransfers()
    {
        return occurrences(server->log(), "stalled ");
    }
};

// The main thread sits in the transfer while a second thread waits for the server to report the
// stall and then signals the process. Sending the signal on that report, and not after a fixed
// delay, makes sure that it meets a transfer under way.
TEST_P(cvpmTransferInterruption, SignalEndsTheTransferPromptlyAndLeavesNoFile)
{
    const InterruptCase& row = GetParam();
    const std::string blob = at("/stall/files/blob.bin");
    const fs::path destination = scratch / "blob.bin.part";
    PkgConfig config;
    config.pkgRepoUrl = at("/stall/repo");
    config.pkgRepoCachePath = (scratch / "cache").string();
    const PackageFetcher fetcher(config);

    const int stalledBefore = stalledTransfers();
    // This and logAtSignal are written by the sender thread and read by the main one without a
    // lock. That holds because they are read after the block, whose end has joined the thread.
    std::chrono::steady_clock::time_point signalled{};
    size_t logAtSignal = 0;
    std::optional<Corvane::Interrupted> interruption;
    std::string otherError;
    {
        const Corvane::InterruptGuard guard;
        // Declared after the guard, so it is joined while the guard still catches its signal.
        const std::jthread sender([&](std::stop_token stop) {
            // If no stall is reported within 20 s, the signal is sent all the same, which frees
            // the main thread instead of leaving it in the transfer.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (stalledTransfers() == stalledBefore && std::chrono::steady_clock::now() < deadline) {
                // When the transfer ends early, leaving the block asks the thread to stop. It then
                // returns without a signal, and `signalled` keeps its empty value.
                if (stop.stop_requested()) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Both readings are taken before the signal goes out. Taken after it, they could miss
            // a request made in response or make the reaction look faster than it was.
            logAtSignal = server->log().size();
            signalled = std::chrono::steady_clock::now();
            // The signal goes to the process, and the system may deliver it on any thread that
            // does not block it, this one included. The transfer must therefore learn of it
            // through the guard and can't rely on its own system call being interrupted.
            kill(getpid(), row.signal);
        });
        try {
            Corvane::Test::StderrCapture captured;
            switch (row.call) {
            case Call::Listing: PackageFetcher::fetchText(blob); break;
            case Call::Download: PackageFetcher::downloadFile(blob, destination); break;
            case Call::DirectoryListing: fetcher.listDirectory(blob); break;
            case Call::Fetch: fetcher.fetch("big"); break;
            }
        } catch (const Corvane::Interrupted& error) {
            // This handler stands before the general one, so an interruption is kept with its
            // signal number, while an ordinary transfer error ends up in otherError and explains
            // the failed assertion below.
            interruption = error;
        } catch (const std::exception& error) {
            otherError = error.what();
        }
    }
    const auto ended = std::chrono::steady_clock::now();

    ASSERT_TRUE(interruption.has_value()) << "ended with: " << otherError;
    EXPECT_EQ(interruption->signalNumber(), row.signal);
    ASSERT_NE(signalled, std::chrono::steady_clock::time_point{}) << "the transfer never stalled";
    // The server would hold the transfer for a minute; the signal ends it within about
    // a second, the pace at which libcurl checks a stalled transfer's progress.
    EXPECT_LT(ended - signalled, std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(destination));
    // Fetch is the one row that works towards this directory. For the others it never comes into
    // being, which is why a missing directory passes as well as an empty one.
    const fs::path versionDir = scratch / "cache" / "linux" / "big" / "1.0";
    EXPECT_TRUE(!fs::exists(versionDir) || fs::is_empty(versionDir)) << "no archive and no .part in the cache";
    // Each request line begins with "/".
    const std::string after = "\n" + server->log().substr(logAtSignal);
    // The line break put in front of the excerpt lets a request on its very first line match too.
    // For the directory listing, a request for the index page would show up here.
    EXPECT_EQ(after.find("\n/"), std::string::npos) << "requests after the signal:" << after;
}

INSTANTIATE_TEST_SUITE_P(cvpm, cvpmTransferInterruption, testing::ValuesIn(interruptCases),
                         [](const testing::TestParamInfo<InterruptCase>& row) { return row.param.name; });

// ---- Resolution against real directory listings ----------------------------------

struct ResolveCase {
    const char* name;
    std::string package;
    std::string relativePath; // empty: the resolution fails with `error`
    // May hold the placeholders that expand() fills in, since a server's address is not known
    // until it runs.
    std::string error;
    // Empty or starting with a slash, as it is appended directly to the server's address.
    std::string base = ""; // the repository below the server's root
};

// "{repo}" stands for the configured repository address, "{url}" for the server's.
std::string expand(std::string text, const std::string& repo, const std::string& url)
{
    // Each search starts again at the beginning of the text, so a value must not contain its own
    // placeholder or the loop would not end. "{repo}" is replaced first, and then "{url}" in the
    // result.
    for (const auto& [placeholder, value] : {std::pair{std::string("{repo}"), repo}, std::pair{std::string("{url}"), url}}) {
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

// Takes the message from the version parser itself, so the table follows its wording and tests
// just that the error reaches the caller unchanged.
std::string invalidVersionMessage(const std::string& version)
{
    return errorOf([&] { Corvane::Linux::VersionUtils::parseVersionComponents(version); });
}

// Named rows print as their names in test listings.
void PrintTo(const ResolveCase& row, std::ostream* out)
{
    *out << row.name;
}

// Versions compare by number: 1.10 beats 1.9 because 10 is greater than 9, although it sorts lower
// as text. A lone version is taken without being parsed, so "latest" works, while "not_valid"
// beside 1.0 has to be compared and fails. A package directory at the top ends the search even
// when it holds no versions, as "bare" shows. Expected paths carry decoded names, so "my%20os" in
// a link appears as "my os".
const ResolveCase resolveCases[] = {
    {"HighestVersionWins", "hello", "linux/hello/1.10/hello-1.10-x64.cvpm.tar.bz2", ""},
    {"PackageDirectoryAtTheTop", "tool", "tool/2.0/tool-2.0-x64.cvpm.tar.bz2", ""},
    {"TopLevelWinsOverOsDirectories", "shadow", "shadow/3.0/shadow-3.0-x64.cvpm.tar.bz2", ""},
    {"SingleOddVersionIsTaken", "single", "linux/single/latest/single-latest-x64.cvpm.tar.bz2", ""},
    {"InTwoOsDirectories", "dup", "", "Package 'dup' was found in multiple repository OS directories"},
    {"Nowhere", "nothere", "", "Package 'nothere' was not found in repository '{repo}'"},
    {"NameWithSlash", "linux/hello", "", "Package 'linux/hello' was not found in repository '{repo}'"},
    {"DotDot", "..", "", "Package '..' was not found in repository '{repo}'"},
    {"EmptyName", "", "", "Package name cannot be empty"},
    {"OnlyFiles", "filesonly", "", "No package versions found at '{url}/linux/filesonly'"},
    {"OddVersionAmongOthers", "badversion", "", invalidVersionMessage("not_valid")},
    {"ListingLinksThatLeaveTheDirectory", "escape", "", "No package versions found at '{url}/linux/escape'"},
    {"EmptyListingFallsBackToItsIndexPage", "void", "",
     "Failed to fetch '{url}/linux/void/index.html': HTTP response code said error"},
    {"TopLevelDirectoryWithoutVersionsEndsTheSearch", "bare", "", "No package versions found at '{url}/bare'"},
    {"OsDirectoryListedTwice", "hello", "", "Package 'hello' was found in multiple repository OS directories",
     "/twice"},
    {"EscapedNamesAreDecoded", "lib++", "my os/lib++/1.0+2/lib++-1.0+2-x64.cvpm.tar.bz2", ""},
    {"EscapedPercentSignIsDecodedOnce", "100%", "linux/100%/1/100%-1-x64.cvpm.tar.bz2", ""},
    {"VersionLinkOfEscapedDots", "dotdot", "", "No package versions found at '{url}/linux/dotdot'"},
    {"VersionLinkWithAnEscapedSlash", "slash", "", "No package versions found at '{url}/linux/slash'"},
    {"VersionLinkWithAnEscapedNul", "nul", "", "No package versions found at '{url}/linux/nul'"},
};

enum class Peer { Python, Nginx };

void PrintTo(Peer peer, std::ostream* out)
{
    *out << (peer == Peer::Python ? "python" : "nginx");
}

// One repository served by each real peer: python3's http.server and nginx.
class cvpmResolution : public testing::TestWithParam<std::tuple<Peer, ResolveCase>> {
protected:
    static void SetUpTestSuite()
    {
        repo = std::make_unique<ScratchDir>("cvpm-resolve-repo-");
        const fs::path r = repo->path();
        // The highest version is neither first nor last here, so taking an end of the list as
        // published would not pass.
        for (const char* version : {"1.9", "1.10", "1.2"}) {
            publish(r, {"hello", version, {}, {}});
        }
        publish(r, {"single", "latest", {}, {}});
        // The last value names the OS directory. Where it is left out the archive lands under
        // "linux", as the expected paths of the table show.
        publish(r, {"dup", "1.0", {}, {}, "linux"});
        publish(r, {"dup", "1.0", {}, {}, "bsd"});
        publish(r, {"shadow", "1.0", {}, {}, "linux"});
        publish(r, {"badversion", "1.0", {}, {}});
        publish(r, {"badversion", "not_valid", {}, {}});
        // Written straight to its path, because these two packages sit at the top of the
        // repository without an OS directory above them.
        packArchive({"tool", "2.0", {}, {}}, r / "tool" / "2.0" / "tool-2.0-x64.cvpm.tar.bz2");
        packArchive({"shadow", "3.0", {}, {}}, r / "shadow" / "3.0" / "shadow-3.0-x64.cvpm.tar.bz2");
        writeFile(r / "linux" / "filesonly" / "README", "no versions here\n");
        // Named like a package that an OS directory holds, but itself without versions.
        publish(r, {"bare", "1.0", {}, {}});
        writeFile(r / "bare" / "README", "no versions here\n");
        // A directory without entries: its generated listing yields no links, the fetcher asks for
        // index.html, and the error names that second address because there is no such file.
        fs::create_directories(r / "linux" / "void");
        // A listing page that links its one OS directory twice, as icon and as name.
        publish(r / "twice", {"hello", "1.0", {}, {}});
        // Both servers send an index.html in place of a generated listing. Duplicate links are not
        // merged, so "linux" is searched twice, "hello" is found twice, and the result is the same
        // error as for two different OS directories.
        writeFile(r / "twice" / "index.html", R"(<a href="linux/"><img></a> <a href="linux/">linux/</a>)");
        // A listing page of its own whose links all point outside the package directory.
        writeFile(r / "linux" / "escape" / "index.html",
                  R"(<a href="../">up</a><a href="./">here</a><a href="..//">x</a><a href="1.0/../../">y</a>)"
                  R"(<a href="/linux/hello/">abs</a><a href="http://127.0.0.1/">other</a>)");
        publish(r, {"lib++", "1.0+2", {}, {}, "my os"});
        // In a generated listing this name is linked as "100%25/". Decoding it gives "100%", which
        // has to be escaped again to form a working address.
        publish(r, {"100%", "1", {}, {}});
        // Links whose targets, decoded, leave the package directory or are cut short.
        writeFile(r / "linux" / "dotdot" / "index.html", R"(<a href="%2E%2E/">up</a><a href="%2e/">here</a>)");
        writeFile(r / "linux" / "slash" / "index.html", R"(<a href="..%2F..%2Fhello%2F1.10/">x</a>)");
        writeFile(r / "linux" / "nul" / "index.html", R"(<a href="1.0%00/">x</a>)");
        // Both servers share one directory, so the same expectations are checked against two
        // different styles of listing page.
        python = std::make_unique<HttpServer>(HttpServer::Kind::Python, r);
        nginx = std::make_unique<HttpServer>(HttpServer::Kind::Nginx, r);
    }
    static void TearDownTestSuite()
    {
        python.reset();
        nginx.reset();
        repo.reset();
    }

    static const HttpServer& server(Peer peer) { return peer == Peer::Python ? *python : *nginx; }

    static std::unique_ptr<ScratchDir> repo;
    static std::unique_ptr<HttpServer> python;
    static std::unique_ptr<HttpServer> nginx;
};

std::unique_ptr<ScratchDir> cvpmResolution::repo;
std::unique_ptr<HttpServer> cvpmResolution::python;
std::unique_ptr<HttpServer> cvpmResolution::nginx;

TEST_P(cvpmResolution, FindsTheNewestArchiveOrSaysWhy)
{
    const auto& [peer, c] = GetParam();
    PkgConfig config;
    // The added slash is deliberate input. The "not found" message repeats the configured address
    // with it, whereas addresses of listings are built without a doubled slash; that is why the
    // table needs two placeholders.
    config.pkgRepoUrl = server(peer).url() + c.base + "/";
    // Resolving reads listings and does not touch the cache, so the path need not exist.
    config.pkgRepoCachePath = "unused";
    const PackageFetcher fetcher(config);
    if (c.relativePath.empty()) {
        EXPECT_EQ(errorOf([&] { fetcher.resolvePackageRelativePath(c.package); }),
                  expand(c.error, config.pkgRepoUrl, server(peer).url() + c.base));
        return;
    }
    EXPECT_EQ(fetcher.resolvePackageRelativePath(c.package), fs::path(c.relativePath));
}

INSTANTIATE_TEST_SUITE_P(
    cvpm, cvpmResolution,
    testing::Combine(testing::Values(Peer::Python, Peer::Nginx), testing::ValuesIn(resolveCases)),
    [](const testing::TestParamInfo<std::tuple<Peer, ResolveCase>>& row) {
        // The prefix keeps the names apart, since each row runs once per server: "Python_DotDot"
        // and "Nginx_DotDot".
        return std::string(std::get<0>(row.param) == Peer::Python ? "Python_" : "Nginx_") +
               std::get<1>(row.param).name;
    });

// ---- Fetching into the cache ---------------------------------------------------

class cvpmFetch : public testing::Test {
protected:
    void SetUp() override
    {
        // The server is already running at this point, as members are constructed before SetUp. It
        // reads the directory on each request, so packages published later, here or in the middle
        // of a test, are seen.
        publish(repo.path(), {"hello", "1.0", {}, {{"usr/share/hello", "one\n"}}});
        config.pkgRepoUrl = python.url();
        config.pkgRepoCachePath = (scratch / "cache").string();
    }

    // Declared before the server that serves it: the server's initialiser needs the path, and
    // members are destroyed in reverse order, so the directory outlives the server.
    ScratchDir repo{"cvpm-fetch-repo-"};
    ScratchDir scratch{"cvpm-fetch-test-"};
    HttpServer python{HttpServer::Kind::Python, repo.path()};
    PkgConfig config;
};

TEST_F(cvpmFetch, DownloadsOnceThenUsesTheCacheUntilANewerVersionAppears)
{
    const PackageFetcher fetcher(config);
    const fs::path expected = scratch / "cache" / "linux" / "hello" / "1.0" / "hello-1.0-x64.cvpm.tar.bz2";
    {
        Corvane::Test::StderrCapture captured;
        EXPECT_EQ(fetcher.fetch("hello"), expected);
        EXPECT_EQ(captured.text(), "Resolving hello...\nDownloading hello...\n"
                                   "Downloaded hello (installation follows dependency confirmation).\n");
    }
    EXPECT_EQ(readFile(expected), readFile(repo / "linux/hello/1.0/hello-1.0-x64.cvpm.tar.bz2"));
    // The transfer writes to the archive's name with ".part" added. After a success nothing may
    // remain under that name.
    EXPECT_FALSE(fs::exists(expected.string() + ".part"));
    {
        Corvane::Test::StderrCapture captured;
        EXPECT_EQ(fetcher.fetch("hello"), expected);
        // The package is resolved again even when its archive is cached. Without that, the newer
        // version published below would go unnoticed.
        EXPECT_EQ(captured.text(), "Resolving hello...\nUsing cached archive for hello (not yet installed).\n");
    }

    publish(repo.path(), {"hello", "1.1", {}, {}});
    // The version is part of the path, so a newer archive gets a directory of its own and can't
    // overwrite the older one.
    const fs::path newer = scratch / "cache" / "linux" / "hello" / "1.1" / "hello-1.1-x64.cvpm.tar.bz2";
    EXPECT_EQ(fetcher.fetch("hello"), newer);
    EXPECT_TRUE(fs::is_regular_file(newer));
    EXPECT_TRUE(fs::is_regular_file(expected)) << "a cached archive is never removed";
}

// The cache check asks whether something exists at the path, not what it is. Text that is no
// archive and even a directory are handed back, so callers can't take the result for a valid
// archive.
TEST_F(cvpmFetch, AnythingAtTheDestinationCountsAsCached)
{
    const fs::path destination = scratch / "cache" / "linux" / "hello" / "1.0" / "hello-1.0-x64.cvpm.tar.bz2";
    for (const bool asDirectory : {false, true}) {
        // The second round needs a directory where the first one left a file, and
        // create_directories would fail on that file.
        fs::remove_all(scratch / "cache");
        if (asDirectory) {
            fs::create_directories(destination);
        } else {
            writeFile(destination, "not an archive");
        }
        Corvane::Test::StderrCapture captured;
        EXPECT_EQ(PackageFetcher(config).fetch("hello"), destination);
        EXPECT_TRUE(captured.text().ends_with("Using cached archive for hello (not yet installed).\n"));
    }
}

TEST_F(cvpmFetch, DownloadCutOffHalfWayLeavesNeitherArchiveNorPart)
{
    const ScratchDir served("cvpm-cut-repo-");
    publish(served.path(), {"big", "1.0", {}, {{"blob", std::string(200000, 'z')}}});
    const HttpServer fault(std::vector<std::string>{"/usr/bin/python3", dataDir() + "/faultServer.py", "{port}",
                                                    served.path().string()});
    config.pkgRepoUrl = fault.url() + "/cut";
    // The capture sits inside the action, so it ends while the exception unwinds and the checks
    // afterwards run with the normal error stream.
    const std::string message = errorOf([&] {
        Corvane::Test::StderrCapture captured;
        PackageFetcher(config).fetch("big");
    });
    // Searching backwards from position 0 can match at the beginning alone, so this tests for a
    // prefix.
    EXPECT_EQ(message.rfind("Failed to download '" + fault.url() + "/cut/linux/big/1.0/big-1.0-x64.cvpm.tar.bz2': ", 0),
              0u)
        << message;
    const fs::path versionDir = scratch / "cache" / "linux" / "big" / "1.0";
    ASSERT_TRUE(fs::is_directory(versionDir)) << "the created directories stay";
    // Covers both names at once: the unfinished ".part" and the final archive.
    EXPECT_TRUE(fs::is_empty(versionDir));
}

TEST_F(cvpmFetch, SelfSignedHttpsIsRefusedAndNothingIsDownloaded)
{
    const HttpServer tls(HttpServer::Kind::NginxTls, repo.path());
    config.pkgRepoUrl = tls.url();
    std::string message;
    {
        Corvane::Test::StderrCapture captured;
        message = errorOf([&] { PackageFetcher(config).fetch("hello"); });
    }
    // The top listing and its index page are both refused; the error names the second.
    EXPECT_TRUE(message.starts_with("Failed to fetch '" + tls.url() + "/index.html': ")) << message;
    // Resolution fails on the listings, before the point where a fetch creates directories. A
    // failed download, by contrast, leaves them behind.
    EXPECT_FALSE(fs::exists(scratch / "cache"));
}

struct FaultyArchiveCase {
    const char* name;
    const char* prefix; // the fault server's treatment of the archive
    const char* reason;
    // How often the archive's address must appear in the log: once shows that a failed transfer is
    // not retried, and 31 is the first request plus thirty redirects.
    int archiveRequests;
};

void PrintTo(const FaultyArchiveCase& row, std::ostream* out)
{
    *out << row.name;
}

// The HTML page arrives as a successful transfer, so the status can't give it away; it is the
// check of the content that refuses it. The other two rows fail inside the transfer with libcurl's
// own reason.
const FaultyArchiveCase faultyArchiveCases[] = {
    {"HtmlPageWithStatus200", "/html", "not a bzip2-compressed package archive", 1},
    {"RedirectLoop", "/loop", "Number of redirects hit maximum amount", 31},
    {"CutOffHalfWay", "/cut", "Transferred a partial file", 1},
};

// The same repository served by the fault server, which lists it faithfully but spoils
// the archive, and by a faithful server.
class cvpmFetchFromFaultyServer : public cvpmFetch, public testing::WithParamInterface<FaultyArchiveCase> {
protected:
    // Base members exist before this one, so repo is ready when the server starts and is still
    // there when it stops.
    HttpServer fault{std::vector<std::string>{"/usr/bin/python3", dataDir() + "/faultServer.py", "{port}",
                                              repo.path().string()}};
};

TEST_P(cvpmFetchFromFaultyServer, CachesNothingAndALaterFetchFromAGoodServerWorks)
{
    const FaultyArchiveCase& row = GetParam();
    const std::string archivePath = std::string(row.prefix) + "/linux/hello/1.0/hello-1.0-x64.cvpm.tar.bz2";
    const fs::path destination = scratch / "cache" / "linux" / "hello" / "1.0" / "hello-1.0-x64.cvpm.tar.bz2";
    // A changed copy: config keeps the address of the faithful server for the second half, while
    // both share one cache directory. Anything that the failed fetch left there would be met by
    // the later one.
    PkgConfig faulty = config;
    faulty.pkgRepoUrl = fault.url() + row.prefix;
    {
        Corvane::Test::StderrCapture captured;
        EXPECT_EQ(errorOf([&] { PackageFetcher(faulty).fetch("hello"); }),
                  "Failed to download '" + fault.url() + archivePath + "': " + row.reason);
    }
    std::istringstream lines(fault.log());
    int requests = 0;
    for (std::string line; std::getline(lines, line);) {
        requests += line == archivePath ? 1 : 0;
    }
    EXPECT_EQ(requests, row.archiveRequests);
    ASSERT_TRUE(fs::is_directory(destination.parent_path()));
    EXPECT_TRUE(fs::is_empty(destination.parent_path())) << "neither the archive nor its .part stays";

    Corvane::Test::StderrCapture captured;
    EXPECT_EQ(PackageFetcher(config).fetch("hello"), destination);
    // The message proves a real download. With remains in the cache, the fetch would have reported
    // a cached archive instead.
    EXPECT_TRUE(captured.text().find("Downloading hello...\n") != std::string::npos) << captured.text();
    EXPECT_EQ(readFile(destination), readFile(repo / "linux/hello/1.0/hello-1.0-x64.cvpm.tar.bz2"));
}

INSTANTIATE_TEST_SUITE_P(cvpm, cvpmFetchFromFaultyServer, testing::ValuesIn(faultyArchiveCases),
                         [](const testing::TestParamInfo<FaultyArchiveCase>& row) { return row.param.name; });

// ---- Redirects between http and https ---------------------------------------------

// Owns a bind mount of a certificate over the system's bundle of trusted authorities,
// in a mount namespace of this process's own, so that libcurl trusts a test server's
// self-signed certificate as it would a real one and nothing outside this process
// sees the change. The destructor unmounts it; the private namespace stays.
class TrustedCertificate {
public:
    explicit TrustedCertificate(const fs::path& certificate)
    {
        // The order matters. The namespace is separated first; then "/" is made private with all
        // mounts below it, because a new namespace may still pass mounts on to the old one; the
        // bind mount comes last. The chain stops at the first failure, so errno belongs to that
        // call. All of this needs the right to administer mounts. unshare moves the calling
        // thread, so the transfers must run on it or on threads started afterwards.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(certificate.c_str(), bundle, nullptr, MS_BIND, nullptr) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot trust the test certificate");
        }
    }
    // The detaching form takes the mount out of view at once even if the file is still open
    // somewhere. It does not run when the constructor throws.
    ~TrustedCertificate() { umount2(bundle, MNT_DETACH); }
    // A copy would unmount the same path a second time.
    TrustedCertificate(const TrustedCertificate&) = delete;
    TrustedCertificate& operator=(const TrustedCertificate&) = delete;

private:
    // A bind mount needs an existing target, so this file must be present, and libcurl must be set
    // up to read its authorities from here.
    static constexpr const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
};

enum class Origin { Https, HttpsInCapitals, Http };

struct SchemeRedirectCase {
    const char* name;
    Origin origin;
    const char* path;
    Transfer transfer;
    // When false, the redirect must end in an error and its target must not be contacted.
    bool followed; // else refused
};

void PrintTo(const SchemeRedirectCase& row, std::ostream* out)
{
    *out << row.name;
}

const SchemeRedirectCase schemeRedirectCases[] = {
    {"HttpsToHttpIsRefused", Origin::Https, "/to-http/files/page.txt", Transfer::Listing, false},
    {"HttpsToHttpIsRefusedForADownload", Origin::Https, "/to-http/files/page.txt", Transfer::Download, false},
    {"HttpsInCapitalsToHttpIsRefused", Origin::HttpsInCapitals, "/to-http/files/page.txt", Transfer::Listing, false},
    {"HttpsToHttpsIsFollowed", Origin::Https, "/to-https/files/page.txt", Transfer::Listing, true},
    {"HttpsToHttpsIsFollowedForADownload", Origin::Https, "/to-https/files/page.txt", Transfer::Download, true},
    {"HttpToHttpsIsFollowed", Origin::Http, "/to-https/files/page.txt", Transfer::Listing, true},
};

// A plain server with the page, a TLS server that redirects to it or to itself, and a
// plain server that redirects to the TLS one.
class cvpmSchemeRedirects : public testing::TestWithParam<SchemeRedirectCase> {
protected:
    // The order follows the redirects: the TLS server's configuration contains the plain server's
    // address, and the last server's contains the TLS server's. Teardown runs the other way round.
    static void SetUpTestSuite()
    {
        root = std::make_unique<ScratchDir>("cvpm-scheme-root-");
        writeFile(*root / "files" / "page.txt", "the final page\n");
        plain = std::make_unique<HttpServer>(HttpServer::Kind::Python, root->path());
        // "/to-http/files/page.txt" is sent on to "/files/page.txt" on the plain server. For the
        // redirect to itself the server's port is not yet known when this text is written, so the
        // placeholder "{port}" stands there.
        tls = std::make_unique<HttpServer>(
            HttpServer::Kind::NginxTls, root->path(),
            "location /to-http/ { rewrite ^/to-http/(.*)$ " + plain->url() + "/$1 redirect; }\n"
            "    location /to-https/ { rewrite ^/to-https/(.*)$ https://127.0.0.1:{port}/$1 redirect; }");
        toTls = std::make_unique<HttpServer>(
            HttpServer::Kind::Nginx, root->path(),
            "location /to-https/ { rewrite ^/to-https/(.*)$ " + tls->url() + "/$1 redirect; }");
    }
    static void TearDownTestSuite()
    {
        toTls.reset();
        tls.reset();
        plain.reset();
        root.reset();
    }

    static std::string origin(Origin which)
    {
        switch (which) {
        case Origin::Https: return tls->url();
        // Drops the five letters of "https" and puts capitals in their place. Schemes ignore case,
        // so a rule that compares with lower-case "https" alone would miss this address.
        case Origin::HttpsInCapitals: return "HTTPS" + tls->url().substr(5);
        case Origin::Http: return toTls->url();
        }
        return {};
    }

    // python3's server logs each request it answers.
    static int plainRequests()
    {
        // The quote before GET belongs to the log format, in which a request appears as "GET /path
        // HTTP/1.1" in quotes, so each one is counted once.
        return occurrences(plain->log(), "\"GET ");
    }

    static std::unique_ptr<ScratchDir> root;
    static std::unique_ptr<HttpServer> plain;
    static std::unique_ptr<HttpServer> tls;
    static std::unique_ptr<HttpServer> toTls;
    ScratchDir scratch{"cvpm-scheme-test-"};
};

std::unique_ptr<ScratchDir> cvpmSchemeRedirects::root;
std::unique_ptr<HttpServer> cvpmSchemeRedirects::plain;
std::unique_ptr<HttpServer> cvpmSchemeRedirects::tls;
std::unique_ptr<HttpServer> cvpmSchemeRedirects::toTls;

TEST_P(cvpmSchemeRedirects, NeverLeaveHttpsForHttp)
{
    const SchemeRedirectCase& row = GetParam();
    // Must stand before the first transfer. Otherwise the TLS connection would fail on its
    // certificate, and a refusal would say nothing about the redirect.
    const TrustedCertificate trusted(tls->certificate());
    const std::string url = origin(row.origin) + row.path;
    const fs::path destination = scratch / "page.txt.part";
    const int plainBefore = plainRequests();

    std::string body;
    const std::string message = errorOf([&] {
        if (row.transfer == Transfer::Listing) {
            body = PackageFetcher::fetchText(url);
        } else {
            PackageFetcher::downloadFile(url, destination);
            body = readFile(destination);
        }
    });
    if (row.followed) {
        // An empty message means that nothing was thrown; the body then shows that the final page
        // arrived, not the redirect's own response.
        EXPECT_EQ(message, "");
        EXPECT_EQ(body, "the final page\n");
        return;
    }
    EXPECT_EQ(message, failurePrefix(row.transfer, url) + "Unsupported protocol");
    // The error alone would not prove that no request left over plain http. The unchanged count in
    // the target's log does.
    EXPECT_EQ(plainRequests(), plainBefore) << "the plain server was asked";
    EXPECT_FALSE(fs::exists(destination));
}

INSTANTIATE_TEST_SUITE_P(cvpm, cvpmSchemeRedirects, testing::ValuesIn(schemeRedirectCases),
                         [](const testing::TestParamInfo<SchemeRedirectCase>& row) { return row.param.name; });

} // namespace
