/*
 * Checks the UTF-8 to UTF-16 and UTF-16 to UTF-32 conversions on fixed inputs, where malformed
 * input has to give an empty optional and not a replacement character.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "text_encoding.hpp"

namespace lumaris::platform {
namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::optional<std::u16string> units;
};

TEST(TextEncoding, Utf8IsDecodedStrictly) {
    // The explicit length 3 keeps the NUL inside "a\0b"; built from the bare literal, the string
    // would end after the a.
    const Utf8Case cases[] = {
        {"ascii", "abc", u"abc"},
        {"two bytes", "\xC3\xA9", u"\u00e9"},
        {"outside the basic plane becomes a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"empty", "", u""},
        {"bad continuation", "\xC3\x28", std::nullopt},
        {"truncated", "\xE2\x82", std::nullopt},
        {"overlong", "\xC0\xAF", std::nullopt},
        {"encoded surrogate", "\xED\xA0\x80", std::nullopt},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
        {"stray continuation", "\x80", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(utf8_to_utf16(bytes), c.units) << c.name;
    }
}

TEST(TextEncoding, Utf16PairsBecomeCodePointsAndLoneSurrogatesFail) {
    EXPECT_EQ(utf16_to_utf32(u"h\u00e9\U0001F600"), std::u32string(U"h\u00e9\U0001F600"));
    // U+1F600 is the pair D83D DE00. Here its first half ends the text; below, its second half
    // comes with nothing before it.
    EXPECT_EQ(utf16_to_utf32(std::u16string(1, char16_t{0xD83D})), std::nullopt);
    EXPECT_EQ(utf16_to_utf32(std::u16string(1, char16_t{0xDE00}) + u"a"), std::nullopt);
}

}  // namespace
}  // namespace lumaris::platform
