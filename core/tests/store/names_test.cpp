#include "store/names.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace lumidock {
namespace {

struct NameCase {
    std::string input;
    std::string expected;
};

TEST(SanitizeFileName, Table) {
    const NameCase cases[] = {
        // Only the last path component survives.
        {"../../secret.txt", "secret.txt"},
        {"C:\\Users\\x\\photo.jpg", "photo.jpg"},
        {"folder/", "unnamed"},
        {"a\\b/c.png", "c.png"},
        // Forbidden characters are replaced, controls dropped (C0, DEL, C1).
        {"photo?.jpg", "photo_.jpg"},
        {"a|b:c", "a_b_c"},
        {"\"x\"*<y>.jpg", "_x___y_.jpg"},
        {"a\tb\nc.jpg", "abc.jpg"},
        {"a\x7F" "b\xC2\x85" "c\xC2\x9F.jpg", "abc.jpg"},
        {"50% #1 & co.jpg", "50% #1 & co.jpg"},
        {"\xF0\x9F\x93\xB7 Stra\xC3\x9F" "e.heic", "\xF0\x9F\x93\xB7 Stra\xC3\x9F" "e.heic"},
        // Unicode White_Space is trimmed at both ends; trailing dots and blanks go.
        {"\xE3\x80\x80 IMG.jpg\xC2\xA0\t", "IMG.jpg"},
        {"\xE2\x80\x8B" "IMG.jpg", "\xE2\x80\x8B" "IMG.jpg"},  // zero-width space is not White_Space
        {"holiday. . .", "holiday"},
        {"", "unnamed"},
        {"   ", "unnamed"},
        {".", "unnamed"},
        {"..", "unnamed"},
        {"...", "unnamed"},
        {" . . ", "unnamed"},
        {"\xC2\x85\x01", "unnamed"},
        // Reserved device names by their stem, ASCII case-insensitively.
        {"NUL", "_NUL"},
        {"Com1.log", "_Com1.log"},
        {"con.txt", "_con.txt"},
        {"Lpt3", "_Lpt3"},
        {"nul.tar.gz", "_nul.tar.gz"},
        {"com0.txt", "com0.txt"},
        {"lpt10", "lpt10"},
        {"COM10", "COM10"},
        {"CONSOLE", "CONSOLE"},
        {"con .txt", "con .txt"},
        // Invalid UTF-8 never passes through.
        {"a\xFF.jpg", "a\xEF\xBF\xBD.jpg"},
        // Direction controls go: an isolate closed early and an override
        // would show "IMG_0001.jpg" as "IMG% 49 ... gpj.1000_" beside other text.
        {"IMG\xE2\x81\xA9\xE2\x80\xAE_0001.jpg", "IMG_0001.jpg"},
        {"\xE2\x80\x8F\xD8\xB5\xD9\x88\xD8\xB1\xD8\xA9.jpg", "\xD8\xB5\xD9\x88\xD8\xB1\xD8\xA9.jpg"},  // Arabic stays
        {"photo.jpg\xE2\x80\xAE", "photo.jpg"},
        {"photo.\xE2\x81\xA6" "gpj\xE2\x81\xA9", "photo.gpj"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE", "unnamed"},
        {"\xD8\x9C\xE2\x80\x8E .", "unnamed"},
        // A reserved stem hidden behind a mark is still found.
        {"\xE2\x80\x8E" "con.txt", "_con.txt"},
        // Trailing dots and blanks behind a mark still go.
        {"holiday.\xE2\x80\x8F", "holiday"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.input, kFileNameLimit), c.expected) << c.input;
}

// Every direction control goes, alone, among letters and beside the
// characters that look like them but change no direction.
TEST(FilterNameChars, DropsEveryBidirectionalControl) {
    const char32_t controls[] = {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D,
                                 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
    for (const char32_t c : controls) {
        std::string control;
        append_utf8(control, c);
        EXPECT_EQ(filter_name_chars("a" + control + "b"), "ab") << std::hex << unsigned(c);
        EXPECT_EQ(drop_bidi_controls(control + "a" + control), "a") << std::hex << unsigned(c);
        EXPECT_TRUE(is_bidi_control(c)) << std::hex << unsigned(c);
    }
    // Their neighbours stay: Arabic letters and joiners, the zero-width
    // space, the line and paragraph separators, the word joiner and the
    // characters right after each range.
    const char32_t kept[] = {0x061B, 0x061D, 0x200B, 0x200C, 0x200D, 0x2028, 0x2029,
                             0x2029, 0x202F, 0x2060, 0x2065, 0x206A, 0x0627};
    for (const char32_t c : kept) {
        std::string other;
        append_utf8(other, c);
        EXPECT_EQ(drop_bidi_controls("a" + other + "b"), "a" + other + "b") << std::hex << unsigned(c);
        EXPECT_FALSE(is_bidi_control(c)) << std::hex << unsigned(c);
    }
}

TEST(SanitizeFileName, ByteLimitCutsAtCharacterBoundary) {
    const std::string letters300(300, 'a');
    EXPECT_EQ(sanitize_file_name(letters300, 200), std::string(200, 'a'));

    // The two-byte "ä" would end one byte past the limit, so it goes entirely.
    const std::string umlaut = std::string(199, 'b') + "\xC3\xA4" + "cdef";
    EXPECT_EQ(sanitize_file_name(umlaut, 200), std::string(199, 'b'));

    // A four-byte emoji straddling the limit at each possible offset.
    for (std::size_t before = 197; before <= 200; ++before) {
        const std::string name = std::string(before, 'x') + "\xF0\x9F\x93\xB7" + ".jpg";
        const std::string cut = sanitize_file_name(name, 200);
        EXPECT_LE(cut.size(), 200u);
        EXPECT_EQ(cut, before <= 196 ? name.substr(0, before + 4) : std::string(before, 'x')) << before;
    }

    // The cut is not followed by another trim, and the "_" of a reserved name counts.
    EXPECT_EQ(sanitize_file_name(std::string(5, 'a') + ". b", 6), "aaaaa.");
    EXPECT_EQ(sanitize_file_name("con.txt", 4), "_con");
    // The fallback name is never cut.
    EXPECT_EQ(sanitize_file_name("", 3), "unnamed");
}

TEST(SanitizeFolderName, Table) {
    const NameCase cases[] = {
        {"  Anna's   Phone ", "Anna's Phone"},
        {"\t\n", "Ger\xC3\xA4t"},
        {"...", "Ger\xC3\xA4t"},
        {"unnamed", "Ger\xC3\xA4t"},
        {"Ger\xC3\xA4t", "Ger\xC3\xA4t"},
        {"Pixel\xE2\x80\x83" "8\xE3\x80\x80Pro", "Pixel 8 Pro"},
        {"My\x01Phone", "MyPhone"},
        {"Summer 2024", "Summer 2024"},
        {"aux", "_aux"},
        // The temporary folders of the target folder are never handed out.
        {".lumidock-tmp", "_.lumidock-tmp"},
        {".mervanto-tmp", "_.mervanto-tmp"},
        {" .LUMIDOCK-TMP ", "_.LUMIDOCK-TMP"},
        {".Mervanto-Tmp", "_.Mervanto-Tmp"},
        {".lumidock-tmp2", ".lumidock-tmp2"},
        {".lumidock tmp", ".lumidock tmp"},
        // Direction controls go from device and album names too, and a
        // name made of them alone is the fallback folder.
        {"Anna\xE2\x81\xA9\xE2\x80\xAE phone", "Anna phone"},
        {"\xE2\x81\xA7" "Anna\xE2\x80\xAE\xE2\x80\xAE\xE2\x80\xAE", "Anna"},
        {"\xE2\x80\xAE \xE2\x80\xAE", "Ger\xC3\xA4t"},
        {"\xE2\x80\xAE.lumidock-tmp", "_.lumidock-tmp"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_folder_name(c.input), c.expected) << c.input;

    EXPECT_EQ(sanitize_folder_name(std::string(100, 'p')), std::string(64, 'p'));
}

TEST(CollisionName, Table) {
    struct Case {
        std::string name;
        unsigned n;
        std::string expected;
    };
    const Case cases[] = {
        {"IMG_1.jpg", 2, "IMG_1 (2).jpg"},
        {"a.tar.gz", 3, "a.tar (3).gz"},
        {".nomedia", 2, ".nomedia (2)"},
        {"README", 2, "README (2)"},
        {"IMG.JPG", 10000, "IMG (10000).JPG"},
        {"IMG (2).jpg", 2, "IMG (2) (2).jpg"},
        {"trailing.", 4, "trailing (4)."},
    };
    for (const auto& c : cases) EXPECT_EQ(collision_name(c.name, c.n), c.expected) << c.name;
}

}  // namespace
}  // namespace lumidock
