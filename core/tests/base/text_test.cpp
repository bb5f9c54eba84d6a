#include "base/text.h"

#include <gtest/gtest.h>

namespace lumidock {
namespace {

TEST(Utf8, ValidityTable) {
    struct Case { std::string bytes; bool valid; };
    const Case cases[] = {
        {"", true}, {"abc", true}, {"Ger\xC3\xA4t", true}, {"\xF0\x9F\x93\xB7", true},
        {"\xC3", false}, {"\xC0\xAF", false}, {"\xED\xA0\x80", false},  // overlong, surrogate
        {"\xF4\x90\x80\x80", false}, {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, ReplacesEachMaximalSubpartOnce) {
    EXPECT_EQ(to_valid_utf8("a\xF0\x9F\x93" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(to_valid_utf8("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space("\xE3\x80\x80 x y\t\xC2\xA0"), "x y");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
    EXPECT_EQ(trim_white_space(" \n "), "");
}

TEST(Base64, UrlAndStandardRoundTrip) {
    const std::string bytes = "\xfb\xff\x00\x01hello";
    const std::string url = base64url_encode(std::string_view(bytes.data(), bytes.size()));
    EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
    auto back = base64url_decode(url);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), bytes);
    EXPECT_FALSE(base64url_decode("ab=="));
    EXPECT_FALSE(base64url_decode("a"));
    EXPECT_FALSE(base64url_decode("ab+c"));
    const std::vector<std::uint8_t> v{'h', 'i'};
    EXPECT_EQ(base64_encode(v), "aGk=");
    auto std_back = base64_decode("aGk=");
    ASSERT_TRUE(std_back);
    EXPECT_EQ(*std_back, v);
}

TEST(Base64Url, ThirtyTwoBytesAreFortyThreeCharacters) {
    std::vector<std::uint8_t> hash(32, 0xAB);
    EXPECT_EQ(base64url_encode(hash).size(), 43u);
}

}  // namespace
}  // namespace lumidock
