/*
 * Checks what a client asks of the host when it launches a stream and how it reads the answer. A
 * quality protocol is chosen from the host's version, the dynamic capability and the codec; it
 * goes into the launch query, and the reply then decides whether it is really used. The last test
 * covers the log line that describes the stream the host reports.
 */
#include <gtest/gtest.h>

#include "gamestream/gamestream_launch_request.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using Codec = GsVideoCodec;

// Keeps the order of the query, so comparing the lists checks the order of the keys as well as
// their values.
QStringList pairs(const GameStreamControlQuery& query) {
    QStringList text;
    for (const auto& [key, value] : query) text.append(key + u'=' + value);
    return text;
}

TEST(GameStreamLaunchRequest, TheQualityProtocolFollowsTheHostAndTheOutput) {
    struct Case {
        std::optional<qint64> version;
        bool dynamic;
        Codec codec;
        int protocol;
        bool dimensions;
    };
    // Version 2 needs both the capability and H265, or the choice falls back to 1. Version 3 is
    // kept in any case and only loses the dimensions, which need the capability and a codec other
    // than AV1. No version counts as 1, and a newer one such as 7 is held at 3.
    const Case cases[] = {
        {std::nullopt, true, Codec::H264, 1, false},
        {1, true, Codec::H264, 1, false},
        {2, true, Codec::H265, 2, true},
        {2, false, Codec::H265, 1, false},
        {2, true, Codec::Av1, 1, false},
        {3, false, Codec::H265, 3, false},
        {3, true, Codec::H264, 3, true},
        {3, true, Codec::Av1, 3, false},
        {7, true, Codec::H264, 3, true},
    };
    for (const Case& c : cases) {
        const auto chosen = chooseGameStreamQualityProtocol(c.version, c.dynamic, c.codec);
        EXPECT_EQ(chosen.protocol, c.protocol) << c.version.value_or(0) << " " << c.dynamic;
        EXPECT_EQ(chosen.dimensions, c.dimensions) << c.version.value_or(0) << " " << c.dynamic;
    }
}

TEST(GameStreamLaunchRequest, TheQueryListsItsKeysInWireOrder) {
    GameStreamLaunchParameters plain{
        .width = 1920, .height = 1080, .fps = 60, .bitrateKbps = 20000, .codec = Codec::H264};
    // Keys for options not in use are left out rather than sent as 0: parity repair, the quality
    // protocol and the display are missing here, while localcursor=0 is written out.
    EXPECT_EQ(pairs(buildGameStreamLaunchQuery(plain)),
              QStringList({"appid=1", "mode=1920x1080x60", "bitrate=20000", "codec=1", "localAudioPlayMode=0",
                           "surroundAudioInfo=0", "cursorprotocol=1", "localcursor=0"}));

    const GameStreamLaunchParameters everything{.width = 2560,
                                                .height = 1440,
                                                .fps = 120,
                                                .bitrateKbps = 50000,
                                                .codec = Codec::H265,
                                                .parityRepair = true,
                                                .quality = {3, true},
                                                .displayId = 2};
    // The optional keys do not simply go to the end: fec and fecmb stand before the cursor keys,
    // the others after them.
    EXPECT_EQ(pairs(buildGameStreamLaunchQuery(everything)),
              QStringList({"appid=1", "mode=2560x1440x120", "bitrate=50000", "codec=256", "localAudioPlayMode=0",
                           "surroundAudioInfo=0", "fec=1", "fecmb=1", "cursorprotocol=1", "localcursor=0",
                           "qualityprotocol=3", "qualitydimensions=1", "display_id=2"}));

    plain.codec = Codec::Av1;
    // Protocol 3 without dimensions: the protocol is still written, but the key for the dimensions
    // is missing.
    plain.quality = chooseGameStreamQualityProtocol(3, false, Codec::Av1);
    const QStringList av1 = pairs(buildGameStreamLaunchQuery(plain));
    EXPECT_TRUE(av1.contains(QStringLiteral("codec=512")));
    EXPECT_TRUE(av1.contains(QStringLiteral("qualityprotocol=3")));
    EXPECT_FALSE(av1.contains(QStringLiteral("qualitydimensions=1")));
}

TEST(GameStreamLaunchRequest, TheHostMustRepeatTheProtocolItAgreedTo) {
    struct Case {
        const char* name;
        GameStreamQualityRequest requested;
        qint64 replied;
        Codec replyCodec;
        bool dynamic;
        GameStreamQualityNegotiation expected;
    };
    // A reply that does not repeat the requested version drops the connection to protocol 1; it
    // does not settle on the lower of the two, so 3 answered with 2 gives 1. A differing codec or
    // a missing capability costs only the dimensions.
    const Case cases[] = {
        {"repeated v3 with dimensions", {3, true}, 3, Codec::H265, true, {3, true}},
        {"repeated v2", {2, true}, 2, Codec::H265, true, {2, true}},
        {"host answered another version", {3, true}, 2, Codec::H265, true, {1, false}},
        {"host left the protocol out", {3, true}, 1, Codec::H265, true, {1, false}},
        {"no dimensions without the capability", {3, false}, 3, Codec::H265, false, {3, false}},
        {"no dimensions for an inherited codec", {3, true}, 3, Codec::H264, true, {3, false}},
        {"protocol 1 is never negotiated", {1, false}, 1, Codec::H265, true, {1, false}},
    };
    for (const Case& c : cases) {
        GameStreamLaunchResponse reply;
        reply.qualityProtocol = c.replied;
        reply.codec = c.replyCodec;
        // H265 is the requested codec in every row, so a reply with H264 stands for a stream that
        // was already running with another one.
        const auto negotiated = negotiateGameStreamQuality(c.requested, reply, Codec::H265, c.dynamic);
        EXPECT_EQ(negotiated.protocol, c.expected.protocol) << c.name;
        EXPECT_EQ(negotiated.dimensions, c.expected.dimensions) << c.name;
    }
}

TEST(GameStreamLaunchRequest, TheLogLineSaysWhatTheHostStreams) {
    const GameStreamLaunchParameters requested{.width = 1920, .height = 1080, .fps = 60, .codec = Codec::H265};
    GameStreamLaunchResponse reply;
    reply.codec = Codec::H265;
    reply.width = 1920;
    reply.height = 1080;
    reply.fps = 60;
    // The reply matches the request, so the stream is not called inherited; the protocol is named
    // because it is above 1.
    EXPECT_EQ(describeLaunchedStream(reply, requested, 3),
              QStringLiteral("Stream launched successfully with h265 1920x1080@60 (quality-control v3)"));
    // One differing value is enough: 30 fps instead of the requested 60 marks the stream as
    // inherited.
    reply.fps = 30;
    EXPECT_EQ(
        describeLaunchedStream(reply, requested, 1),
        QStringLiteral("Stream launched successfully with h265 1920x1080@30 (inherited from the active host stream)"));
    // A legacy reply is described as h264 without size or rate, and since the request was for H265
    // it also counts as inherited.
    GameStreamLaunchResponse legacy;
    legacy.legacyResponse = true;
    EXPECT_EQ(describeLaunchedStream(legacy, requested, 1),
              QStringLiteral("Stream launched successfully with h264 (legacy response) (inherited from the active host "
                             "stream)"));
}

}  // namespace
}  // namespace lumaris::app
