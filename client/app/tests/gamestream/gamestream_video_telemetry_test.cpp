/*
 * Checks how decoder replies become telemetry records and how a window averages such records. The
 * parser remembers its last record and compares the next reply with it and, when given, with the
 * submitted frame index, so the calls within a test depend on their order. For a frame the decoder
 * refused, backpressure builds a record from the last one, and that record becomes the new
 * predecessor. The latency window collects records until snapshotAndReset returns averages and
 * counter increases; it then drops the samples but keeps the counter values, from which the next
 * window is measured.
 */
#include <gtest/gtest.h>

#include "gamestream/gamestream_video_latency_window.hpp"
#include "gamestream/gamestream_video_telemetry.hpp"
#include "qt_printers.hpp"
#include "scripted_video_decoder.hpp"

// The strict reading of the decoder's telemetry, and its averages per statistics window.
namespace lumaris::app {
namespace {

using engine::Value;
using engine::ValueMap;
using testing::videoTelemetry;

// An empty string means the reply was accepted, in which case the parser has also taken it as the
// predecessor for the next call. The round trip is passed as 0 because only the message matters
// here.
QString parseError(GameStreamVideoTelemetryParser& parser, const Value& reply,
                   std::optional<std::int64_t> expected = std::nullopt) {
    const auto parsed = parser.parse(reply, 0, expected);
    return parsed ? QString() : parsed.error().message;
}

// Apart from the first, each case takes the helper's reply for a frame and spoils one thing in it,
// so the message must name exactly that field or rule.
TEST(GameStreamVideoTelemetryTest, MalformedRepliesAreRefusedWithTheirOwnText) {
    struct Case {
        const char* name;
        Value reply;
        const char* error;
    };
    // Types are strict: 3.0 is refused as a frame index although it is whole, and 1 is refused as
    // a flag. The index 0x100000000 is 4294967296, which passes the type and sign checks but would
    // become 0 if cut to 32 bits, so it is refused as a frame nobody submitted. An outstanding
    // depth of 1 contradicts 2 pending units.
    const std::vector<Case> cases = {
        {"not a map", Value(engine::ValueList{}), "Native decoder returned invalid frame telemetry"},
        {"negative frame", videoTelemetry(-1), "Native decoder returned invalid frameIndex telemetry"},
        {"fractional frame", videoTelemetry(0, {{"frameIndex", 3.0}}),
         "Native decoder returned invalid frameIndex telemetry"},
        {"frame beyond 32 bits", videoTelemetry(0x1'0000'0000),
         "Native decoder completed frame 4294967296 while no frame was submitted"},
        {"published not a flag", videoTelemetry(0, {{"framePublished", 1}}),
         "Native decoder returned invalid framePublished telemetry"},
        {"only a width", videoTelemetry(0, {{"outputHeight", nullptr}}),
         "Native decoder returned invalid output dimensions"},
        {"zero height", videoTelemetry(0, {{"outputHeight", std::int64_t{0}}}),
         "Native decoder returned invalid output dimensions"},
        {"a pull without latency", videoTelemetry(0, {{"texturePullFrameIndex", std::int64_t{4}}}),
         "Native decoder returned invalid texture-pull telemetry"},
        {"no pull count", videoTelemetry(0, {{"texturePullCount", nullptr}}),
         "Native decoder returned invalid texturePullCount telemetry"},
        {"negative back-pressure", videoTelemetry(0, {{"backpressureRejections", std::int64_t{-1}}}),
         "Native decoder returned invalid backpressureRejections telemetry"},
        {"pending as text", videoTelemetry(0, {{"pendingInputUnits", "2"}}),
         "Native decoder returned invalid pendingInputUnits telemetry"},
        {"outstanding below pending",
         videoTelemetry(0, {{"pendingInputUnits", std::int64_t{2}}, {"nativeOutstandingUnits", std::int64_t{1}}}),
         "Native decoder outstanding depth is smaller than its pending input depth"},
        {"no queue time", videoTelemetry(0, {{"queueUs", nullptr}}),
         "Native decoder returned invalid queueUs telemetry"},
        {"no encoded size", videoTelemetry(0, {{"encodedBytes", nullptr}}),
         "Native decoder returned invalid encodedBytes telemetry"},
        {"fractional late drops", videoTelemetry(0, {{"lateOutputDrops", 1.5}}),
         "Native decoder returned invalid lateOutputDrops telemetry"},
        {"no surface flag", videoTelemetry(0, {{"gpuSurface", nullptr}}),
         "Native decoder returned invalid gpuSurface telemetry"},
        {"no key-frame flag", videoTelemetry(0, {{"requiresKeyframe", "no"}}),
         "Native decoder returned invalid requiresKeyframe telemetry"},
        {"no recoveries", videoTelemetry(0, {{"deviceRecoveries", nullptr}}),
         "Native decoder returned invalid deviceRecoveries telemetry"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A new parser for each case leaves no predecessor, so the refusal can come only from the
        // reply itself.
        GameStreamVideoTelemetryParser parser;
        EXPECT_EQ(parseError(parser, test.reply), QString::fromUtf8(test.error));
    }
}

TEST(GameStreamVideoTelemetryTest, RepliesAreCheckedAgainstTheirPredecessors) {
    GameStreamVideoTelemetryParser parser;
    // The refused frame 7 does not block the parser: frame 8 is accepted by the next call.
    EXPECT_EQ(parseError(parser, videoTelemetry(7), 8),
              QStringLiteral("Native decoder completed frame 7 while 8 was submitted"));

    // Some fields may be null. The outstanding depth then takes the pending depth, here 2, and the
    // late drops become 0, whereas a value of the wrong type is an error. The round trip of 250 is
    // the caller's measurement and does not come from the reply.
    const auto defaulted = parser.parse(videoTelemetry(8, {{"pendingInputUnits", std::int64_t{2}},
                                                           {"nativeOutstandingUnits", nullptr},
                                                           {"lateOutputDrops", nullptr},
                                                           {"framesRendered", nullptr}}),
                                        250, 8);
    ASSERT_TRUE(defaulted.has_value()) << defaulted.error().message.toStdString();
    EXPECT_EQ(defaulted->telemetry.nativeOutstandingUnits, 2);
    EXPECT_EQ(defaulted->telemetry.lateOutputDrops, 0);
    EXPECT_EQ(defaulted->telemetry.channelRoundTripUs, 250);
    EXPECT_EQ(defaulted->outputSize, (GameStreamVideoOutputSize{1920, 1080}));
    EXPECT_FALSE(defaulted->telemetry.publishToTexturePullUs.has_value());

    const auto pulled = parser.parse(videoTelemetry(9, {{"texturePullFrameIndex", std::int64_t{8}},
                                                        {"publishToTexturePullUs", std::int64_t{900}},
                                                        {"texturePullCount", std::int64_t{5}}}));
    ASSERT_TRUE(pulled.has_value());
    EXPECT_EQ(pulled->telemetry.publishToTexturePullUs, 900);
    // The decoder repeats its latest pull in later replies. With pull frame 8 and count 5
    // unchanged, the 900 is dropped, so that one pull does not enter the averages twice.
    const auto samePull = parser.parse(videoTelemetry(10, {{"texturePullFrameIndex", std::int64_t{8}},
                                                           {"publishToTexturePullUs", std::int64_t{900}},
                                                           {"texturePullCount", std::int64_t{5}}}));
    ASSERT_TRUE(samePull.has_value());
    EXPECT_FALSE(samePull->telemetry.publishToTexturePullUs.has_value()) << "no new pull";
    // The accepted replies left the pull count at 5, so 4 can only mean a step back, and this
    // counter gets no allowance for a restart.
    EXPECT_EQ(parseError(parser, videoTelemetry(11, {{"texturePullCount", std::int64_t{4}}})),
              QStringLiteral("Native decoder texture-pull counter moved backwards"));
}

// The rejection count continues from the last record, whether a reply or an earlier refusal made
// it. With nothing before it, the first refusal counts 1 and assumes a GPU surface.
TEST(GameStreamVideoTelemetryTest, RefusedFramesCountOneMoreRejectionEachAndAskForAKeyFrame) {
    GameStreamVideoTelemetryParser parser;
    const auto first = parser.backpressure(3, 120);
    EXPECT_EQ(first.telemetry.backpressureRejections, 1);
    EXPECT_TRUE(first.telemetry.requiresKeyframe);
    EXPECT_TRUE(first.telemetry.gpuSurface) << "without a record before it";
    EXPECT_EQ(first.telemetry.nativeTotalUs, 120);

    // The decoder's own count of 5 replaces the 1 from the refusal above, so the next two refusals
    // give 6 and 7. The outstanding depth of 4 is carried through both.
    ASSERT_TRUE(parser
                    .parse(videoTelemetry(4, {{"backpressureRejections", std::int64_t{5}},
                                              {"pendingInputUnits", std::int64_t{3}},
                                              {"nativeOutstandingUnits", std::int64_t{4}}}))
                    .has_value());
    const auto second = parser.backpressure(5, 80);
    const auto third = parser.backpressure(6, 80);
    EXPECT_EQ(second.telemetry.backpressureRejections, 6);
    EXPECT_EQ(third.telemetry.backpressureRejections, 7);
    EXPECT_EQ(third.telemetry.nativeOutstandingUnits, 4);
    // A refused frame produced no picture, so its record has no output size.
    EXPECT_FALSE(third.outputSize.has_value());
    EXPECT_EQ(parser.lastTelemetry()->frameIndex, 6);
}

// An empty window yields the default snapshot, at the start as well as after a reset, so the
// averages never divide by zero samples.
TEST(GameStreamVideoLatencyWindowTest, AveragesAWindowAndCountsIncreasesAcrossRestarts) {
    GameStreamVideoLatencyWindow window;
    EXPECT_EQ(window.snapshotAndReset(), GameStreamVideoLatencySnapshot{});

    // The round trip and the late-drop counter are the same in every record, so the checks show
    // that an average of equal values stays put and that an unchanged counter adds nothing.
    const auto record = [&window](std::int64_t decodeUs, std::int64_t backpressure, std::optional<std::int64_t> pull,
                                  bool cpuFallback = false) {
        window.record({.decodeUs = decodeUs,
                       .channelRoundTripUs = 2000,
                       .publishToTexturePullUs = pull,
                       .backpressureRejections = backpressure,
                       .lateOutputDrops = 1,
                       .gpuSurface = true,
                       .cpuFallback = cpuFallback});
    };
    record(1000, 4, 500);
    record(3000, 6, std::nullopt, true);
    // Decode time averages (1000 + 3000) / 2 = 2000 us, or 2.0 ms. The pull latency is divided by
    // its own single sample and gives 0.5 ms, not 0.25. The rejections rise from 0 to 4 and on to
    // 6, which makes 6, while the late drops rise once from 0 to 1.
    const auto first = window.snapshotAndReset();
    EXPECT_EQ(first.samples, 2);
    EXPECT_DOUBLE_EQ(first.decodeMs, 2.0);
    EXPECT_DOUBLE_EQ(first.channelRoundTripMs, 2.0);
    EXPECT_DOUBLE_EQ(first.publishToTexturePullMs, 0.5);
    EXPECT_EQ(first.texturePullSamples, 1);
    EXPECT_EQ(first.backpressureRejections, 6);
    EXPECT_EQ(first.lateOutputDrops, 1);
    EXPECT_EQ(first.gpuSurfaceFrames, 2);
    EXPECT_EQ(first.gpuCpuFallbackFrames, 1);

    // The last counter value outlives the reset: 9 after 6 is an increase of 3, where a forgotten
    // value would give 9.
    record(1000, 9, std::nullopt);
    EXPECT_EQ(window.snapshotAndReset().backpressureRejections, 3);
    // A counter below its last value has started again from zero, so all of the 2 counts as
    // increase instead of 2 - 9 = -7.
    record(1000, 2, std::nullopt);
    EXPECT_EQ(window.snapshotAndReset().backpressureRejections, 2) << "the decoder's counter restarted";
    EXPECT_EQ(window.snapshotAndReset(), GameStreamVideoLatencySnapshot{});
}

}  // namespace
}  // namespace lumaris::app
