#include "store/hash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>

#include "base/text.h"
#include "temp_folder.h"

namespace lumidock {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// The digest that Debian's b3sum computes, in the same base64url form.
std::string reference_hash(const fs::path& file) {
    const std::string command = "b3sum --no-names --raw '" + file.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return "popen failed";
    std::string raw(32, '\0');
    if (std::fread(raw.data(), 1, raw.size(), pipe.get()) != raw.size()) return "b3sum failed";
    return base64url_encode(raw);
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

TEST(HashFile, MatchesB3sumAcrossChunkBoundaries) {
    TempFolder folder;
    const std::size_t sizes[] = {0, 1, kHashChunkSize - 1, kHashChunkSize, kHashChunkSize + 1, kHashChunkSize * 5 / 2};
    for (const std::size_t size : sizes) {
        const fs::path file = folder / ("data-" + std::to_string(size));
        testing::write_file(file, random_bytes(size, static_cast<unsigned>(size)));
        const auto hash = hash_file(file);
        ASSERT_TRUE(hash) << size << ": " << hash.error().text();
        EXPECT_EQ(hash->size(), 43u);
        EXPECT_EQ(*hash, reference_hash(file)) << size;
    }
}

TEST(FileHasher, HashingAGrowingFileInStepsGivesTheHashOfTheWholeFile) {
    TempFolder folder;
    const fs::path file = folder / "growing";
    const std::string content = random_bytes(kHashChunkSize * 3 + 77, 5);
    // Steps that end inside and on chunk boundaries, and an empty one.
    const std::size_t ends[] = {0, 10, 10, kHashChunkSize, kHashChunkSize * 2 + 5, content.size()};
    FileHasher hasher;
    testing::write_file(file, "");
    for (const std::size_t end : ends) {
        testing::write_file(file, content.substr(0, end));
        ASSERT_TRUE(hasher.catch_up(file));
        EXPECT_EQ(hasher.hashed(), end);
    }
    const auto hash = hasher.finish(file);
    ASSERT_TRUE(hash) << hash.error().text();
    EXPECT_EQ(*hash, reference_hash(file));

    FileHasher missing;
    EXPECT_FALSE(missing.catch_up(folder / "missing"));
}

TEST(HashFile, EmptyFileIsTheDigestOfNoBytes) {
    TempFolder folder;
    testing::write_file(folder / "empty", "");
    // BLAKE3("") = af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262
    EXPECT_EQ(hash_file(folder / "empty"), "rxNJufX5oaagQE3qNtzJSZvLJcmtwRK3zJqTyuQfMmI");
}

TEST(HashFile, ReportsOpenAndReadErrors) {
    TempFolder folder;
    const auto missing = hash_file(folder / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
    EXPECT_EQ(missing.error().path(), folder / "missing");

    // A folder opens but can not be read.
    const auto directory = hash_file(folder.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().code(), std::errc::is_a_directory) << directory.error().text();
}

}  // namespace
}  // namespace lumidock
