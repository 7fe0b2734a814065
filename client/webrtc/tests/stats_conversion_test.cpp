/*
 * Builds the kind of nested GstStructure that webrtcbin returns for statistics and checks the
 * StatsReport convertStats makes of it. Each test creates reports with `report`, fills in fields
 * and passes them to `add`, which collects them in the fixture's reply under their ids. The
 * conversion joins reports that refer to each other by id, adds figures measured by the receivers,
 * and may ask a callback for a round trip time.
 */
#include "stats_conversion.hpp"

#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

namespace lumaris::webrtc {
namespace {

// Owns the reply that the tests fill. It is created by the first `add` and freed in TearDown,
// which also covers a test that stops at a failed assertion.
class StatsConversion : public ::testing::Test {
protected:
    // Calling gst_init again before each test is harmless; it returns at once when GStreamer is
    // already initialised.
    void SetUp() override { gst_init(nullptr, nullptr); }
    void TearDown() override {
        if (reply_) gst_structure_free(reply_);
    }

    // One webrtcbin report: its type, timestamp and id, then the given fields.
    static GstStructure* report(GstWebRTCStatsType type, const char* id) {
        return gst_structure_new("report", "type", GST_TYPE_WEBRTC_STATS_TYPE, type, "timestamp", G_TYPE_DOUBLE, 1500.0,
                                 "id", G_TYPE_STRING, id, nullptr);
    }

    // Takes ownership of `stats`: setting a structure as a field copies it, so the original is
    // freed here. Callers must set their fields before the call and not touch the pointer
    // afterwards.
    void add(GstStructure* stats) {
        if (!reply_) reply_ = gst_structure_new_empty("application/x-webrtc-stats");
        // The returned text belongs to `stats`, so it is copied into a string.
        const std::string id = gst_structure_get_string(stats, "id");
        gst_structure_set(reply_, id.c_str(), GST_TYPE_STRUCTURE, stats, nullptr);
        gst_structure_free(stats);
    }

    GstStructure* reply_ = nullptr;
};

TEST_F(StatsConversion, NamesTypesAndMembersAsTheStandardDoes) {
    GstStructure* outbound = report(GST_WEBRTC_STATS_OUTBOUND_RTP, "out-1");
    gst_structure_set(outbound, "bytes-sent", G_TYPE_UINT64, guint64{123456}, "packets-sent", G_TYPE_UINT64,
                      guint64{99}, "kind", G_TYPE_STRING, "video", nullptr);
    add(outbound);

    const StatsReport converted = convertStats(reply_, {});
    ASSERT_EQ(converted.ofType("outbound-rtp").size(), 1u);
    const RtcStats& stats = *converted.ofType("outbound-rtp").front();
    EXPECT_EQ(stats.id, "out-1");
    EXPECT_DOUBLE_EQ(stats.timestamp, 1500.0);
    // Counters arrive as 64-bit integers and are read back as doubles, under camel-case names.
    EXPECT_EQ(stats.number("bytesSent"), 123456.0);
    EXPECT_EQ(stats.number("packetsSent"), 99.0);
    EXPECT_EQ(stats.text("kind"), "video");
    // The type selects the report and is not repeated among its values.
    EXPECT_FALSE(stats.values.contains("type"));
    EXPECT_EQ(camelCase("selected-candidate-pair-id"), "selectedCandidatePairId");
}

TEST_F(StatsConversion, AddsDecoderCountersCodecAndLossToTheReceivedStream) {
    struct Case {
        int nestedLoss;
        double expectedLoss;
    };
    // The loss count is signed, since duplicated packets can push it below zero. 7 is passed on as
    // it is, while -3 is reported as 0.
    for (const Case c : {Case{7, 7.0}, Case{-3, 0.0}}) {
        // Each case needs a reply of its own. Exchanging the pointer for null makes `add` build a
        // new one and keeps TearDown from freeing the old one again.
        if (reply_) gst_structure_free(std::exchange(reply_, nullptr));
        // The loss sits in a structure nested inside the inbound report, not among the report's
        // own fields.
        GstStructure* source =
            gst_structure_new("application/x-rtp-source-stats", "packets-lost", G_TYPE_INT, c.nestedLoss, nullptr);
        GstStructure* inbound = report(GST_WEBRTC_STATS_INBOUND_RTP, "in-1");
        gst_structure_set(inbound, "ssrc", G_TYPE_UINT, 1234u, "codec-id", G_TYPE_STRING, "codec-1", "bytes-received",
                          G_TYPE_UINT64, guint64{5000}, "jitter", G_TYPE_DOUBLE, 0.002, "gst-rtpsource-stats",
                          GST_TYPE_STRUCTURE, source, nullptr);
        // The inbound report holds its own copy, so this one is still ours to free.
        gst_structure_free(source);
        add(inbound);
        // This report carries no MIME type. The one expected below comes from the receiver, by way
        // of the inbound stream's codec-id.
        add(report(GST_WEBRTC_STATS_CODEC, "codec-1"));

        // Matched to the inbound report by SSRC 1234. The numbers after the MIME type are 61
        // frames received, 60 decoded, 29 frames per second and a picture of 640 by 360.
        const ReceiverStats receiver{1234, "video", "video/H264", 61, 60, 29.0, 640, 360, "FFmpeg"};
        const StatsReport converted = convertStats(reply_, std::span(&receiver, 1));
        const RtcStats& stats = *converted.byId("in-1");
        EXPECT_EQ(stats.number("packetsLost"), c.expectedLoss);
        EXPECT_EQ(stats.number("bytesReceived"), 5000.0);
        EXPECT_DOUBLE_EQ(*stats.number("jitter"), 0.002);
        EXPECT_EQ(stats.number("framesReceived"), 61.0);
        EXPECT_EQ(stats.number("framesDecoded"), 60.0);
        EXPECT_EQ(stats.number("framesPerSecond"), 29.0);
        EXPECT_EQ(stats.number("frameWidth"), 640.0);
        EXPECT_EQ(stats.number("frameHeight"), 360.0);
        EXPECT_EQ(stats.text("decoderImplementation"), "FFmpeg");
        EXPECT_EQ(stats.text("kind"), "video");
        EXPECT_EQ(converted.byId("codec-1")->text("mimeType"), "video/H264");
    }
}

TEST_F(StatsConversion, LeavesStreamsWithoutADecoderAsTheyAre) {
    GstStructure* inbound = report(GST_WEBRTC_STATS_INBOUND_RTP, "in-2");
    gst_structure_set(inbound, "ssrc", G_TYPE_UINT, 99u, nullptr);
    add(inbound);
    // SSRC 1234 does not match the stream's 99, so none of these figures may appear in its report.
    const ReceiverStats other{1234, "video", "video/H264", 1, 1, 1.0, 2, 2, "FFmpeg"};
    const StatsReport converted = convertStats(reply_, std::span(&other, 1));
    EXPECT_FALSE(converted.byId("in-2")->values.contains("framesDecoded"));
}

TEST_F(StatsConversion, MarksTheSelectedPairWithTheMeasuredRoundTrip) {
    GstStructure* transport = report(GST_WEBRTC_STATS_TRANSPORT, "transport-1");
    // The transport's reference is what marks pair-1 as selected; the pair reports themselves do
    // not say so.
    gst_structure_set(transport, "selected-candidate-pair-id", G_TYPE_STRING, "pair-1", nullptr);
    add(transport);
    add(report(GST_WEBRTC_STATS_CANDIDATE_PAIR, "pair-1"));
    add(report(GST_WEBRTC_STATS_CANDIDATE_PAIR, "pair-2"));
    // The RTCP round trip belongs to a report of its own and has to be carried over to the
    // selected pair, in seconds.
    GstStructure* remoteInbound = report(GST_WEBRTC_STATS_REMOTE_INBOUND_RTP, "remote-in-1");
    gst_structure_set(remoteInbound, "round-trip-time", G_TYPE_DOUBLE, 0.012, nullptr);
    add(remoteInbound);

    const StatsReport converted = convertStats(reply_, {});
    const RtcStats& selected = *converted.byId("pair-1");
    EXPECT_EQ(selected.text("state"), "succeeded");
    EXPECT_DOUBLE_EQ(*selected.number("currentRoundTripTime"), 0.012);
    // pair-2 is not referred to by the transport and gets no state.
    EXPECT_FALSE(converted.byId("pair-2")->values.contains("state"));
}

TEST_F(StatsConversion, ASelectedPairWithoutAnRtcpRoundTripIsTimedThroughItsCandidates) {
    GstStructure* transport = report(GST_WEBRTC_STATS_TRANSPORT, "transport-1");
    gst_structure_set(transport, "selected-candidate-pair-id", G_TYPE_STRING, "pair-1", nullptr);
    add(transport);
    GstStructure* pair = report(GST_WEBRTC_STATS_CANDIDATE_PAIR, "pair-1");
    gst_structure_set(pair, "local-candidate-id", G_TYPE_STRING, "local-1", "remote-candidate-id", G_TYPE_STRING,
                      "remote-1", nullptr);
    add(pair);
    // The pair names its candidates by id, whatever type the engine gave their statistics.
    GstStructure* local = report(GST_WEBRTC_STATS_REMOTE_CANDIDATE, "local-1");
    gst_structure_set(local, "address", G_TYPE_STRING, "192.0.2.4", "port", G_TYPE_UINT, 50000u, nullptr);
    add(local);
    GstStructure* remote = report(GST_WEBRTC_STATS_LOCAL_CANDIDATE, "remote-1");
    gst_structure_set(remote, "address", G_TYPE_STRING, "198.51.100.8", "port", G_TYPE_UINT, 60000u, nullptr);
    add(remote);

    std::optional<SelectedPair> asked;
    // No remote-inbound report exists yet, so the callback is asked. It records the pair it was
    // given, and its 0.125 s becomes the pair's round trip.
    const StatsReport timed = convertStats(reply_, {}, [&](const SelectedPair& selected) -> std::optional<double> {
        asked = selected;
        return 0.125;
    });
    // Stops here if the callback was never called, since the lines below read `asked`.
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->localAddress, "192.0.2.4");
    EXPECT_EQ(asked->localPort, 50000);
    EXPECT_EQ(asked->remoteAddress, "198.51.100.8");
    EXPECT_EQ(asked->remotePort, 60000);
    EXPECT_DOUBLE_EQ(*timed.byId("pair-1")->number("currentRoundTripTime"), 0.125);

    // A callback without a measurement leaves the time out instead of reporting zero; the pair
    // still counts as succeeded.
    const StatsReport untimed = convertStats(reply_, {}, [](const SelectedPair&) { return std::optional<double>(); });
    EXPECT_EQ(untimed.byId("pair-1")->text("state"), "succeeded");
    EXPECT_FALSE(untimed.byId("pair-1")->values.contains("currentRoundTripTime"));

    // Added to the same reply, so the one thing that changes for the third conversion is the
    // presence of an RTCP round trip.
    GstStructure* remoteInbound = report(GST_WEBRTC_STATS_REMOTE_INBOUND_RTP, "remote-in-1");
    gst_structure_set(remoteInbound, "round-trip-time", G_TYPE_DOUBLE, 0.012, nullptr);
    add(remoteInbound);
    bool timerAsked = false;
    // The callback's 0.125 differs from RTCP's 0.012, so the final value shows which source was
    // used.
    const StatsReport sender = convertStats(reply_, {}, [&](const SelectedPair&) -> std::optional<double> {
        timerAsked = true;
        return 0.125;
    });
    EXPECT_FALSE(timerAsked) << "RTCP's round trip stands where there is one";
    EXPECT_DOUBLE_EQ(*sender.byId("pair-1")->number("currentRoundTripTime"), 0.012);
}

}  // namespace
}  // namespace lumaris::webrtc
