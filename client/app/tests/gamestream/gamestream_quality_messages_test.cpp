/*
 * Pins the byte layout and limits of the quality messages: requests are encoded and compared as
 * hex, and replies are parsed from hex packets with little-endian numbers. Refusals are compared
 * by their exact message, so rewording an error means changing the tables here. The last two tests
 * cover the gate that orders commit sequences and the function that caps a bitrate by codec, size
 * and frame rate.
 */
#include <gtest/gtest.h>

#include "gamestream/gamestream_quality_gates.hpp"
#include "gamestream/gamestream_quality_messages.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

TEST(GameStreamQualityMessagesTest, AVersionTwoRequestIsNineteenBytesInWireOrder) {
    // The fields are type, sequence (4 bytes), protocol, a flag for an explicit size, kbps (4),
    // fps (4), width (2) and height (2): 1+4+1+1+4+4+2+2 = 19. Without a size the flag and both
    // dimensions are zero, so the length stays the same.
    const auto withSize = encodeGameStreamQualityV2Request(20000, 60, 1280, 720, 3, 0x01020304);
    ASSERT_TRUE(withSize);
    EXPECT_EQ(withSize->toHex(), QByteArray("08040302010301204e00003c0000000005d002"));
    const auto fixed = encodeGameStreamQualityV2Request(5000, 24, std::nullopt, std::nullopt, 2, 0xFFFFFFFF);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->toHex(), QByteArray("08ffffffff0200881300001800000000000000"));
    EXPECT_EQ(encodeGameStreamQualityV1Request(8000, 30, 7).toHex(), QByteArray("0307000000401f00001e000000"));
}

TEST(GameStreamQualityMessagesTest, AVersionTwoRequestRefusesValuesTheHostCannotTake) {
    struct Case {
        int kbps;
        int fps;
        std::optional<int> width;
        std::optional<int> height;
        int protocol;
        // Held in 64 bits so that -1 and 4294967296, just outside the unsigned 32-bit range on
        // either side, reach the encoder without wrapping into valid sequences.
        std::int64_t sequence;
        QString error;
    };
    const std::vector<Case> cases{
        {1000, 60, {}, {}, 3, -1, QStringLiteral("sequence: Invalid value: -1")},
        {1000, 60, {}, {}, 3, 0x100000000ll, QStringLiteral("sequence: Invalid value: 4294967296")},
        {0, 60, {}, {}, 3, 1, QStringLiteral("bitrateKbps: Invalid value: 0")},
        {200001, 60, {}, {}, 3, 1, QStringLiteral("bitrateKbps: Invalid value: 200001")},
        {1000, 241, {}, {}, 3, 1, QStringLiteral("fps: Invalid value: 241")},
        {1000, 60, 1280, {}, 3, 1, QStringLiteral("Output dimensions must fit positive u16 values")},
        {1000, 60, 65536, 720, 3, 1, QStringLiteral("Output dimensions must fit positive u16 values")},
        {1000, 60, {}, {}, 1, 1, QStringLiteral("protocolVersion: must be 2 or 3: 1")},
    };
    for (const Case& c : cases) {
        const auto encoded = encodeGameStreamQualityV2Request(c.kbps, c.fps, c.width, c.height, c.protocol, c.sequence);
        ASSERT_FALSE(encoded) << c.error.toStdString();
        EXPECT_EQ(encoded.error().message, c.error);
    }
}

TEST(GameStreamQualityMessagesTest, CommitsAreReadInBothShapesAndCheckedAgainstTheirLimits) {
    // The 13-byte shape holds type, sequence, width and height; the 21-byte shape adds kbps and
    // fps, which stay empty for the shorter one. 0d020000 is 0x20D = 525, and 30360000 is 0x3630 =
    // 13872.
    const auto v2 = GsQualityCommit::fromPacket(QByteArray::fromHex("1305000000000500000d020000"));
    ASSERT_TRUE(v2);
    EXPECT_EQ(*v2, (GsQualityCommit{5, 1280, 525, std::nullopt, std::nullopt}));
    const auto v3 = GsQualityCommit::fromPacket(QByteArray::fromHex("13ffffffff80070000380400003036000030000000"));
    ASSERT_TRUE(v3);
    EXPECT_EQ(*v3, (GsQualityCommit{0xFFFFFFFF, 1920, 1080, 13872, 48}));

    // Length is checked before values: the fifth packet is one byte short of 21 and also carries
    // 0x33D41 = 212289 kbps, yet the length error is expected. The dimension and quality cases
    // hold width 0x1E01 = 7681, height 0, 0x30D41 = 200001 kbps and 0xF1 = 241 fps.
    const std::vector<std::pair<QByteArray, QString>> refused{
        {"1305000000000500000d0200", QStringLiteral("Invalid quality commit response")},
        {"1205000000000500000d020000", QStringLiteral("Invalid quality commit response")},
        {"1305000000011e00000d020000", QStringLiteral("Invalid committed stream dimensions")},
        {"13050000000005000000000000", QStringLiteral("Invalid committed stream dimensions")},
        {"13ffffffff8007000038040000413d0300300000", QStringLiteral("Invalid quality commit response")},
        {"13ffffffff8007000038040000410d030030000000", QStringLiteral("Invalid committed stream quality")},
        {"13ffffffff800700003804000030360000f1000000", QStringLiteral("Invalid committed stream quality")},
    };
    for (const auto& [hex, error] : refused) {
        const auto commit = GsQualityCommit::fromPacket(QByteArray::fromHex(hex));
        ASSERT_FALSE(commit) << hex.toStdString();
        EXPECT_EQ(commit.error().message, error) << hex.toStdString();
    }
}

TEST(GameStreamQualityMessagesTest, DisplayRepliesKeepOnlyModesWithASize) {
    // A 10-byte header ends in the mode count, here 2, and 6-byte modes follow. The second mode
    // has width 0 and is dropped, so fewer modes can come back than the packet counts.
    const auto modes =
        parseGameStreamDisplayModes(QByteArray::fromHex("11090000008007380402"
                                                        "800738043c00"
                                                        "0000d0020000"));
    ASSERT_TRUE(modes);
    EXPECT_EQ(modes->sequence, 9u);
    EXPECT_EQ(modes->modes, (std::vector<GsHostDisplayMode>{{1920, 1080, 60}}));
    EXPECT_EQ(modes->current, (GsHostDisplayMode{1920, 1080, 0}));

    // Nine bytes end just before the mode count. In the next case a count of 2 needs 12 bytes and
    // only 11 follow.
    EXPECT_EQ(parseGameStreamDisplayModes(QByteArray::fromHex("110900000080073804")).error().message,
              QStringLiteral("Display mode response is truncated"));
    EXPECT_EQ(
        parseGameStreamDisplayModes(QByteArray::fromHex("11090000008007380402") + QByteArray(11, '\0')).error().message,
        QStringLiteral("Display mode response has invalid length"));

    const auto change = parseGameStreamDisplayChange(QByteArray::fromHex("12030000000100050003"));
    ASSERT_TRUE(change);
    EXPECT_TRUE(change->accepted);
    EXPECT_EQ(change->width, 1280);
    EXPECT_EQ(change->height, 768);
    EXPECT_EQ(parseGameStreamDisplayChange(QByteArray::fromHex("12030000000200050003")).error().message,
              QStringLiteral("Display change response is invalid"));
}

TEST(GameStreamQualityMessagesTest, CommitSequencesAreTakenInWrapOrder) {
    GameStreamQualityCommitSequenceGate gate;
    EXPECT_TRUE(gate.accept(7));
    EXPECT_FALSE(gate.accept(5)) << "older";
    EXPECT_TRUE(gate.accept(7)) << "the same again";

    GameStreamQualityCommitSequenceGate wrapping;
    // Distance is taken modulo 2^32: 0xFFFFFFFF to 0 is 1, and 0 to 0x80000000 is exactly 2^31,
    // which is refused. A refused value must not become the new reference, or 0x7FFFFFFF would
    // then count as older.
    EXPECT_TRUE(wrapping.accept(0xFFFFFFFF));
    EXPECT_TRUE(wrapping.accept(0)) << "newer after the wrap";
    EXPECT_FALSE(wrapping.accept(0x80000000)) << "half the range ahead is not newer";
    EXPECT_TRUE(wrapping.accept(0x7FFFFFFF));
}

TEST(GameStreamQualityMessagesTest, PublicRoutesAreHeldToTheCodecsCleanLinkLimit) {
    struct Case {
        GsVideoCodec codec;
        int width;
        int height;
        int fps;
        int requested;
        int expected;
    };
    // Limits do not grow in step with pixel rate: 3840x2160 at 120 has eight times the rate of
    // 1920x1080 at 60, but the H264 limit goes from 30000 to 80000. A request of 0 is raised to 1.
    const std::vector<Case> cases{
        {GsVideoCodec::H264, 1920, 1080, 60, 50000, 30000},   {GsVideoCodec::H265, 1920, 1080, 60, 50000, 20000},
        {GsVideoCodec::Av1, 1920, 1080, 60, 50000, 16000},    {GsVideoCodec::H264, 1280, 720, 30, 50000, 8000},
        {GsVideoCodec::H264, 3840, 2160, 120, 200000, 80000}, {GsVideoCodec::H264, 1920, 1080, 60, 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(effectiveAndroidGameStreamCodecBitrateKbps(c.codec, c.width, c.height, c.fps, c.requested),
                  c.expected)
            << c.width << "x" << c.height << "@" << c.fps;
    }
}

}  // namespace
}  // namespace lumaris::app
