#include "core/tempDir.h"

#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace Corvane {

namespace {

constexpr std::string_view chars = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr int maxAttempts = 100;
constexpr int nameLength = 10;

// Separate from the shell runner's generator, seeded once per process.
std::mt19937& rng()
{
    static std::mt19937 generator;
    static std::once_flag seeded;
    std::call_once(seeded, [] { generator.seed(std::random_device{}()); });
    return generator;
}

} // namespace

fs::path systemTemporaryDirectory()
{
    fs::path directory = "/tmp";
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        // As the standard library reads them: not from the environment of a program
        // that runs with other privileges than its caller's.
        const char* value = ::secure_getenv(name);
        if (value != nullptr && value[0] != '\0') {
            directory = value;
            break;
        }
    }
    std::error_code ec;
    const fs::file_status status = fs::status(directory, ec);
    if (!ec && !fs::is_directory(status)) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
        throw fs::filesystem_error("temp_directory_path", ec);
    }
    return directory;
}

TempDir::TempDir(std::string_view prefix)
    : path(create(prefix))
{
}

TempDir::~TempDir()
{
    std::error_code ec;
    // remove_all removes symbolic links as links and never follows them.
    fs::remove_all(path, ec);
}

fs::path TempDir::create(std::string_view prefix)
{
    auto& generator = rng();
    const fs::path base = systemTemporaryDirectory();
    std::uniform_int_distribution<std::size_t> index(0, chars.size() - 1);
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        std::string name(prefix);
        for (int i = 0; i < nameLength; ++i) {
            name += chars[index(generator)];
        }
        fs::path candidate = base / name;
        // An existing directory of that name only costs the attempt; any other failure
        // (a file of that name, an unwritable base) is the library's error.
        if (fs::create_directory(candidate)) {
            return candidate;
        }
    }
    throw std::runtime_error("Failed to create temporary directory");
}

} // namespace Corvane
