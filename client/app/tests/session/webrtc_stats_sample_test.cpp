/*
 * Feeds hand-built WebRTC statistics reports to the reader and checks the figures, route and codec
 * it picks out. Reports are lists of typed entries, made by a small helper, where a candidate pair
 * refers to its two candidates by id. The codec label and the loss meter are tested on their own
 * with plain values; the meter keeps state, so the order of its calls matters.
 */
#include <gtest/gtest.h>

#include "session/webrtc_stats_sample.hpp"

namespace lumaris::app {
namespace {

webrtc::RtcStats stats(std::string type, std::map<std::string, webrtc::StatsValue, std::less<>> values) {
    // The id is copied from the type before the type is moved away, as designated initializers are
    // evaluated in order. Swapping the two would leave the id with a moved-from string.
    return {.id = type, .type = std::move(type), .values = std::move(values)};
}

TEST(WebRtcStatsSample, ReadsTheReceivedVideoThePairInUseAndTheFirstVideoCodec) {
    const webrtc::StatsReport report({
        stats("inbound-rtp", {{"kind", std::string("audio")}, {"packetsLost", std::int64_t{99}}}),
        stats("inbound-rtp", {{"kind", std::string("video")},
                              {"frameWidth", std::int64_t{1280}},
                              {"frameHeight", std::int64_t{720}},
                              {"jitter", 0.012},
                              {"packetsLost", std::int64_t{3}},
                              {"packetsReceived", std::int64_t{400}},
                              {"framesDecoded", std::int64_t{58}},
                              {"framesReceived", std::int64_t{60}},
                              {"decoderImplementation", std::string("avdec_h264")}}),
        stats("candidate-pair", {{"state", std::string("in-progress")}, {"currentRoundTripTime", 0.9}}),
        stats("candidate-pair", {{"state", std::string("succeeded")}, {"currentRoundTripTime", 0.0426}}),
        stats("codec", {{"mimeType", std::string("audio/opus")}}),
        stats("codec", {{"mimeType", std::string("video/H264")}}),
        stats("codec", {{"mimeType", std::string("video/VP8")}}),
    });
    const WebRtcStatsSample sample = readWebRtcStatsSample(report);
    ASSERT_TRUE(sample.video);
    // The audio entry comes first and has a loss of 99, so a reader that ignores the kind would
    // show up here. Jitter is reported in seconds: 0.012 becomes 12 ms.
    EXPECT_EQ(*sample.video, (WebRtcInboundVideo{.frameWidth = 1280,
                                                 .frameHeight = 720,
                                                 .jitterMs = 12.0,
                                                 .packetsLost = 3,
                                                 .packetsReceived = 400,
                                                 .framesDecoded = 58,
                                                 .framesReceived = 60,
                                                 .decoderImplementation = QStringLiteral("avdec_h264")}));
    // The fraction is cut, not rounded: 0.0426 s is 42.6 ms and gives 42. The pair still in
    // progress, with its 0.9 s, is passed over.
    EXPECT_EQ(sample.roundTripMs, 42);
    EXPECT_EQ(sample.codecName, QStringLiteral("H264"));
    EXPECT_FALSE(readWebRtcStatsSample(webrtc::StatsReport()).video);
}

TEST(WebRtcStatsSample, TheRouteComesFromTheCandidateTypesOfThePairInUse) {
    const auto candidate = [](std::string id, const char* type) {
        webrtc::RtcStats made = stats("local-candidate", {{"candidateType", std::string(type)}});
        // Replaces the id that stats() set to the type, since the pair below finds its candidates
        // by id. The remote candidate is made with the local type too.
        made.id = std::move(id);
        return made;
    };
    const struct {
        const char* local;
        const char* remote;
        WebRtcRoute route;
    } cases[] = {
        {"host", "host", WebRtcRoute::Direct},
        {"host", "srflx", WebRtcRoute::StunP2P},
        {"prflx", "host", WebRtcRoute::StunP2P},
        {"srflx", "relay", WebRtcRoute::Relay},
    };
    for (const auto& c : cases) {
        const webrtc::StatsReport report({
            candidate("L1", c.local),
            candidate("R1", c.remote),
            candidate("L2", "relay"),
            stats("candidate-pair", {{"state", std::string("succeeded")},
                                     {"localCandidateId", std::string("L1")},
                                     {"remoteCandidateId", std::string("R1")}}),
        });
        EXPECT_EQ(readWebRtcStatsSample(report).route, c.route) << c.local << "/" << c.remote;
    }
    // The pair names a local candidate that the report does not hold and no remote one at all.
    const webrtc::StatsReport unknown(
        {stats("candidate-pair", {{"state", std::string("succeeded")}, {"localCandidateId", std::string("L9")}})});
    EXPECT_EQ(readWebRtcStatsSample(unknown).route, WebRtcRoute::Unknown);
}

TEST(WebRtcCodecLabel, NamesTheDecoderAndWhetherItIsSoftwareOrHardware) {
    const struct {
        const char* codec;
        const char* decoder;
        const char* label;
    } cases[] = {
        {"h264", "", "H264"},
        {"H264", "FFmpeg", "H264 · FFmpeg (SW)"},
        {"hevc", "VideoToolbox", "HEVC · VideoToolbox (HW)"},
        {"H264", "avdec_h264", "H264 · avdec_h264"},
        {"H264", "ExternalDecoder (libvpx)", "H264 · ExternalDecoder (lib (SW)"},
        {"VP9", "abcdefghijklmnopqrstuvwxy", "VP9 · abcdefghijklmnopqrst"},
    };
    for (const auto& each : cases) {
        // The expected labels hold a non-ASCII dot, so they must be read as UTF-8.
        EXPECT_EQ(composeCodecLabel(QString::fromUtf8(each.codec), QString::fromUtf8(each.decoder)),
                  QString::fromUtf8(each.label));
    }
}

TEST(WebRtcLossMeter, MeasuresTheLossSinceThePreviousSample) {
    WebRtcLossMeter meter;
    EXPECT_DOUBLE_EQ(meter.observe(0, 0), 0.0);
    // Loss is the share of lost packets among lost plus received: 5 / (5 + 95) is 5 %.
    EXPECT_DOUBLE_EQ(meter.observe(5, 95), 5.0);
    EXPECT_DOUBLE_EQ(meter.observe(5, 195), 0.0);
    EXPECT_DOUBLE_EQ(meter.observe(2, 295), 0.0) << "a lost counter that falls counts no loss";
    // Measured from the fallen count of 2, not the earlier 5: 10 more lost and 10 more received
    // give 50 %.
    EXPECT_DOUBLE_EQ(meter.observe(12, 305), 50.0);
    meter.reset();
    // After the reset the totals count from zero again, so this is 12 of 320, or 3.75 %.
    EXPECT_DOUBLE_EQ(meter.observe(12, 308), 12.0 / 320.0 * 100.0);
}

}  // namespace
}  // namespace lumaris::app
