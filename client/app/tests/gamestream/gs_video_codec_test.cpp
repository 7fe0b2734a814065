/*
 * Checks how codec names and numbers are read and how a codec both peers support is chosen. The
 * wire parser takes names and single flag values, while the setting parser takes names and the
 * word for automatic choice. The selection then combines the decoder's set, the host's set and
 * that preference into one codec or an error text.
 */
#include <gtest/gtest.h>

#include "gamestream/gs_video_codec.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using Codec = GsVideoCodec;

TEST(GsVideoCodec, WireValuesAreNamesOrFlagsInAnyCaseAndForm) {
    struct Case {
        const char* text;
        std::optional<Codec> expected;
    };
    // Decimal and hexadecimal forms name the same flag, 0x100 being 256, and outer blanks and case
    // do not matter. A number must match one codec exactly: 257 is 256 + 1, two flags at once, and
    // is refused. So are a prefix without digits, trailing letters and a number too large to hold.
    const Case cases[] = {
        {"h264", Codec::H264},
        {"1", Codec::H264},
        {"0x1", Codec::H264},
        {"h265", Codec::H265},
        {"256", Codec::H265},
        {"0x100", Codec::H265},
        {" H265 ", Codec::H265},
        {"0X100", Codec::H265},
        {"av1", Codec::Av1},
        {"512", Codec::Av1},
        {"0x200", Codec::Av1},
        {"hevc", std::nullopt},
        {"257", std::nullopt},
        {"0x", std::nullopt},
        {"0x1g", std::nullopt},
        {"", std::nullopt},
        {"-256", std::nullopt},
        {"1.0", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = parseGsVideoCodecWireValue(QString::fromUtf8(c.text));
        if (c.expected) {
            // The assertion ends the test on a failed parse, so the next line never reads a value
            // that is absent.
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(*parsed, *c.expected) << c.text;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed.error().message, QStringLiteral("Unsupported GameStream codec: \"%1\"").arg(c.text));
        }
    }
}

TEST(GsVideoCodec, TheSettingTakesNamesAndAutoButNoNumbers) {
    // Automatic is a valid setting without a preferred codec, which is different from a refused
    // text.
    EXPECT_EQ(GsCodecPreference::parse(QStringLiteral(" AUTO "))->preferred, std::nullopt);
    EXPECT_EQ(GsCodecPreference::parse(QStringLiteral("H265"))->preferred, Codec::H265);
    EXPECT_EQ(GsCodecPreference::parse(QStringLiteral("av1"))->preferred, Codec::Av1);
    for (const char* refused : {"256", "hevc", "", "h264 h265"}) {
        const auto parsed = GsCodecPreference::parse(QString::fromUtf8(refused));
        ASSERT_FALSE(parsed.has_value()) << refused;
        EXPECT_EQ(parsed.error().message, QStringLiteral("Invalid codec setting: \"%1\"").arg(refused));
    }
}

TEST(GsVideoCodec, SelectionPrefersWhatBothPeersHave) {
    const QString noCommon = QStringLiteral("No common GameStream codec between host and configured decoder");
    struct Case {
        const char* name;
        GsVideoCodecSet decodable;
        GsVideoCodecSet host;
        std::optional<Codec> preferred;
        std::expected<Codec, QString> expected;
    };
    // The automatic order is H.265, AV1, H.264. A preferred codec that either side lacks falls
    // back to H.264 and not to that order: with AV1 preferred, H.264 wins although both sides have
    // H.265. A preferred H.264 has nothing to fall back to.
    const GsVideoCodecSet all{Codec::H264, Codec::H265, Codec::Av1};
    const Case cases[] = {
        {"automatic takes H.265 first", all, all, std::nullopt, Codec::H265},
        {"automatic takes AV1 before H.264", all, {Codec::H264, Codec::Av1}, std::nullopt, Codec::Av1},
        {"automatic within the decoder", {Codec::H264}, all, std::nullopt, Codec::H264},
        {"preference honoured", all, all, Codec::H264, Codec::H264},
        {"preferred H.265 missing on the host", all, {Codec::H264}, Codec::H265, Codec::H264},
        {"preferred AV1 missing in the decoder", {Codec::H264, Codec::H265}, all, Codec::Av1, Codec::H264},
        {"preferred H.264 has no fallback", all, {Codec::H265}, Codec::H264, std::unexpected(noCommon)},
        {"nothing in common", {Codec::H264}, {Codec::H265}, std::nullopt, std::unexpected(noCommon)},
        {"no decoder",
         {},
         all,
         std::nullopt,
         std::unexpected(QStringLiteral(
             "No GameStream video decoder is configured; falling back instead of advertising decode support"))},
        {"nothing advertised",
         all,
         {},
         std::nullopt,
         std::unexpected(QStringLiteral("Host advertised no recognized video codec"))},
    };
    for (const Case& c : cases) {
        const auto selected = selectGameStreamVideoCodec(c.decodable, c.host, GsCodecPreference{c.preferred});
        if (c.expected) {
            // Comparing the whole result with a codec also fails, without reading a missing value,
            // when the selection returned an error.
            EXPECT_EQ(selected, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(selected.has_value()) << c.name;
            EXPECT_EQ(selected.error().message, c.expected.error()) << c.name;
        }
    }
}

}  // namespace
}  // namespace lumaris::app
