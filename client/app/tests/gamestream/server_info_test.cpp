/*
 * Checks how a host's XML reply becomes a ServerInfo, by passing small hand-made replies to
 * fromXml. The helpers nest: one supplies the root element, the other puts a codec mask in front
 * of the elements under test, since a reply without a mask is refused whatever else it holds. The
 * mask and the display size are read strictly and give errors, while names, pairing and version
 * numbers fall back to defaults.
 */
#include <gtest/gtest.h>

#include "gamestream/server_info.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using Codec = GsVideoCodec;

QString reply(const QString& elements) {
    return QStringLiteral("<root status_code=\"200\">\n") + elements + QStringLiteral("\n</root>");
}

QString withMode(const QString& mode, const QString& rest = {}) {
    // The mask is filled in before the rest is appended, so a percent sign in the rest is not
    // taken for a placeholder.
    return reply(QStringLiteral("<ServerCodecModeSupport>%1</ServerCodecModeSupport>").arg(mode) + rest);
}

TEST(ServerInfo, TheCodecMaskGivesTheCodecsAndTheUnknownFlags) {
    struct Case {
        const char* mode;
        GsVideoCodecSet codecs;
        qint64 unknown;
    };
    // The masks are sums of bits: 257 is 256 + 1 for H.265 and H.264, and 769 adds 512 for AV1. In
    // 1025 the 1024 has no codec and comes back as 0x400, just as the 2 in 3 does. Blanks around
    // the number are accepted, and 0 is a valid mask with no codecs.
    const Case cases[] = {
        {"1", {Codec::H264}, 0},
        {"257", {Codec::H264, Codec::H265}, 0},
        {" 769 ", {Codec::H264, Codec::H265, Codec::Av1}, 0},
        {"1025", {Codec::H264}, 0x400},
        {"0", {}, 0},
        {"3", {Codec::H264}, 0x2},
    };
    for (const Case& c : cases) {
        const auto info = ServerInfo::fromXml(withMode(QString::fromUtf8(c.mode)));
        ASSERT_TRUE(info.has_value()) << c.mode;
        EXPECT_EQ(info->supportedCodecs, c.codecs) << c.mode;
        EXPECT_EQ(info->unknownCodecFlags, c.unknown) << c.mode;
    }
}

TEST(ServerInfo, ExactlyOneDecimalCodecMaskIsRequired) {
    const QString one = QStringLiteral("Host response must contain one ServerCodecModeSupport element");
    struct Case {
        const char* name;
        QString xml;
        QString error;
    };
    // An element that is present once but unreadable is quoted in the error after trimming, so "
    // -1 " appears as "-1", and an empty one counts as present. A different letter case or an
    // attribute means the element is not recognised, which gives the same error as a missing one.
    const Case cases[] = {
        {"negative", withMode(QStringLiteral(" -1 ")), QStringLiteral("Invalid ServerCodecModeSupport: \"-1\"")},
        {"not a number", withMode(QStringLiteral("abc")), QStringLiteral("Invalid ServerCodecModeSupport: \"abc\"")},
        {"hexadecimal", withMode(QStringLiteral("0x101")), QStringLiteral("Invalid ServerCodecModeSupport: \"0x101\"")},
        {"empty", withMode(QString()), QStringLiteral("Invalid ServerCodecModeSupport: \"\"")},
        {"two", withMode(QStringLiteral("1"), QStringLiteral("<ServerCodecModeSupport>1</ServerCodecModeSupport>")),
         one},
        {"missing", reply(QStringLiteral("<hostname>h</hostname>")), one},
        {"other letter case", reply(QStringLiteral("<servercodecmodesupport>1</servercodecmodesupport>")), one},
        {"with an attribute", reply(QStringLiteral("<ServerCodecModeSupport a=\"1\">1</ServerCodecModeSupport>")), one},
    };
    for (const Case& c : cases) {
        const auto info = ServerInfo::fromXml(c.xml);
        ASSERT_FALSE(info.has_value()) << c.name;
        EXPECT_EQ(info.error().kind, GameStreamErrorKind::Format) << c.name;
        EXPECT_EQ(info.error().message, c.error) << c.name;
    }
}

TEST(ServerInfo, NativeDisplayDimensionsComeInPairsWithinBounds) {
    // The mask of 1 is valid, so a refusal here can only come from the display elements.
    const auto display = [](const char* elements) {
        return ServerInfo::fromXml(withMode(QStringLiteral("1"), QString::fromUtf8(elements)));
    };
    EXPECT_EQ(display("")->nativeDisplay, std::nullopt);
    // Blank elements count as absent, not as invalid numbers.
    EXPECT_EQ(display("<DisplayWidth> </DisplayWidth><DisplayHeight></DisplayHeight>")->nativeDisplay, std::nullopt);
    // 7680 x 4320 is the largest size accepted and 1 x 1 the smallest; both bounds are inclusive.
    EXPECT_EQ(display("<DisplayWidth>7680</DisplayWidth><DisplayHeight> 4320 </DisplayHeight>")->nativeDisplay,
              (GsDisplaySize{7680, 4320}));
    EXPECT_EQ(display("<DisplayWidth>1</DisplayWidth><DisplayHeight>1</DisplayHeight>")->nativeDisplay,
              (GsDisplaySize{1, 1}));
    // Each entry breaks one rule: half a pair, one past either maximum (7681, 4321), zero, or
    // text. One bad value refuses the whole reply instead of just dropping the size.
    for (const char* refused : {"<DisplayWidth>1920</DisplayWidth>", "<DisplayHeight>1080</DisplayHeight>",
                                "<DisplayWidth>7681</DisplayWidth><DisplayHeight>1080</DisplayHeight>",
                                "<DisplayWidth>1920</DisplayWidth><DisplayHeight>4321</DisplayHeight>",
                                "<DisplayWidth>0</DisplayWidth><DisplayHeight>1080</DisplayHeight>",
                                "<DisplayWidth>wide</DisplayWidth><DisplayHeight>1080</DisplayHeight>"}) {
        const auto info = display(refused);
        ASSERT_FALSE(info.has_value()) << refused;
        EXPECT_EQ(info.error().message, QStringLiteral("Host native display dimensions are incomplete or invalid"));
    }
}

TEST(ServerInfo, TheOtherElementsAreReadLeniently) {
    const auto info = ServerInfo::fromXml(
        withMode(QStringLiteral("1"), QStringLiteral("<hostname> Studio Mac </hostname><hostname>second</hostname>"
                                                     "<PairStatus>1</PairStatus><EncoderName>  libx264 </EncoderName>"
                                                     "<QualityControlVersion> 3 </QualityControlVersion>"
                                                     "<InputProtocolVersion>2</InputProtocolVersion>")));
    ASSERT_TRUE(info.has_value());
    // The first of two hostnames wins and keeps its blanks, whereas the encoder name and the
    // version are trimmed.
    EXPECT_EQ(info->hostname, QStringLiteral(" Studio Mac "));
    EXPECT_TRUE(info->paired);
    EXPECT_EQ(info->encoderName, QStringLiteral("libx264"));
    EXPECT_EQ(info->qualityControlVersion, 3);
    EXPECT_EQ(info->inputProtocolVersion, 2);

    // The fallbacks: a version of 0 or one that is not a number becomes 1, and absent names become
    // empty. PairStatus has to be exactly "1", so here a blank does matter.
    const auto sparse = ServerInfo::fromXml(
        withMode(QStringLiteral("1"), QStringLiteral("<PairStatus> 1</PairStatus>"
                                                     "<QualityControlVersion>0</QualityControlVersion>"
                                                     "<InputProtocolVersion>x</InputProtocolVersion>")));
    ASSERT_TRUE(sparse.has_value());
    EXPECT_FALSE(sparse->paired) << "a blank before the 1 is not paired";
    EXPECT_EQ(sparse->hostname, QString());
    EXPECT_EQ(sparse->encoderName, QString());
    EXPECT_EQ(sparse->qualityControlVersion, 1);
    EXPECT_EQ(sparse->inputProtocolVersion, 1);
}

}  // namespace
}  // namespace lumaris::app
