/*
 * Checks the video back-end by running it against a scripted decoder that shares one in-process
 * engine host with it. The fixture's helpers start a back-end task, wait for its answer and hand
 * back its result, while the scripted side records the calls it receives and replies with whatever
 * a test has stored for the method. Events go the other way, from the scripted side into the
 * back-end's handler, which is there only between initialization and disposal. Most methods need a
 * successful initialize first, so the tests for submitting, events and disposal begin with one.
 */
#include <gtest/gtest.h>

#include "await_task.hpp"
#include "engine/engine_host.hpp"
#include "gamestream/method_channel_gamestream_video_backend.hpp"
#include "qt_printers.hpp"
#include "scripted_video_decoder.hpp"
#include "task_probe.hpp"

// The back-end against a scripted program side of the video channel.
namespace lumaris::app {
namespace {

using engine::MethodResult;
using engine::Value;
using engine::ValueMap;
using testing::waitWithin;

// A well-formed surface reply in which only the codec list varies, so a failure can come only from
// the codecs. The numbers are 64-bit integers because the back-end turns down a texture id sent as
// a floating-point number.
MethodResult surfaceReply(engine::ValueList codecs) {
    return MethodResult::success(ValueMap{{"textureId", std::int64_t{3}},
                                          {"width", std::int64_t{1280}},
                                          {"height", std::int64_t{720}},
                                          {"codecs", std::move(codecs)}});
}

// The timestamp follows from the index, so a test can tell that it arrived unchanged: frame 12
// carries 12 * 1500 = 18000.
GsVideoFrame frame(std::uint32_t frameIndex, bool keyframe = false) {
    return {QByteArray(100, 'x'), GsVideoCodec::H264, frameIndex, frameIndex * 1500, keyframe};
}

class MethodChannelGameStreamVideoBackendTest : public ::testing::Test {
protected:
    // A task that does not answer in time is recorded as a test failure and turned into an
    // ordinary error, so callers can read the result without first checking for a missing answer.
    std::expected<GameStreamVideoSurface, GameStreamError> initialize(int width = 1280, int height = 720,
                                                                      int fps = 60) {
        auto result = waitWithin(backend->initialize(width, height, fps));
        EXPECT_TRUE(result.has_value()) << "no answer";
        return result ? std::move(*result) : std::unexpected(GameStreamError::state(QStringLiteral("no answer")));
    }

    std::expected<GameStreamVideoSubmitResult, GameStreamError> submit(GsVideoFrame frame, bool display = true) {
        auto result = waitWithin(backend->submit(std::move(frame), display));
        EXPECT_TRUE(result.has_value()) << "no answer";
        return result ? std::move(*result) : std::unexpected(GameStreamError::state(QStringLiteral("no answer")));
    }

    // The order of these members matters: the scripted decoder and the back-end both take a
    // messenger from the host, so it has to be built first and destroyed last. The counter
    // likewise exists before the back-end whose callback raises it.
    engine::EngineHost host{engine::EngineProject()};
    testing::ScriptedVideoDecoder program{host.hostMessenger()};
    int firstFrames = 0;
    std::shared_ptr<MethodChannelGameStreamVideoBackend> backend =
        MethodChannelGameStreamVideoBackend::create(host.appMessenger(), [this] { ++firstFrames; });
};

TEST_F(MethodChannelGameStreamVideoBackendTest, TheSurfaceNamesTheDecodersCodecsInItsOrder) {
    program.answers.insert_or_assign("initialize", surfaceReply({"h265", "h264"}));
    const auto surface = initialize(1280, 720, 240);
    ASSERT_TRUE(surface.has_value()) << surface.error().message.toStdString();
    // The list keeps the order of the reply, h265 before h264, so the decoder's order must not be
    // sorted or rearranged on the way.
    EXPECT_EQ(surface->supportedCodecs(), (std::vector{GsVideoCodec::H265, GsVideoCodec::H264}));
    EXPECT_EQ(surface->textureId(), 3);
    EXPECT_FALSE(surface->dynamicResolutionSupported());
    EXPECT_FALSE(surface->nativeReceiverSupported());
    EXPECT_EQ(program.calls.at(0).arguments, Value(ValueMap{{"width", 1280}, {"height", 720}, {"fps", 240}}));
}

TEST_F(MethodChannelGameStreamVideoBackendTest, AFailedInitializationReleasesTheProgramsDecoder) {
    struct Case {
        const char* name;
        MethodResult reply;
        const char* error;
        // How many dispose calls the program must have seen. A success reply means that the
        // program has set up a decoder, so even an unusable reply costs one disposal; an error
        // reply leaves nothing to release.
        std::size_t disposals;
    };
    const std::vector<Case> cases = {
        {"an unknown codec", surfaceReply({"vp9"}), "Unsupported GameStream codec: \"vp9\"", 1},
        {"a codec that is no text", surfaceReply({1}), "Native decoder returned an invalid codec name", 1},
        {"no codec", surfaceReply({}), "Decoder must expose at least one real codec", 1},
        {"no map", MethodResult::success(Value("surface")), "Native decoder returned an invalid surface response", 1},
        {"a fractional texture",
         MethodResult::success(
             ValueMap{{"textureId", 3.0}, {"width", 1}, {"height", 1}, {"codecs", engine::ValueList{"h264"}}}),
         "Native decoder surface metadata is incomplete", 1},
        {"an error reply", MethodResult::error({"decoder_unavailable", "No hardware decoder", {}}),
         "No hardware decoder", 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Clearing the calls makes the dispose count belong to this case alone, and the new
        // back-end starts without the state of the failed one.
        program.calls.clear();
        program.answers.insert_or_assign("initialize", test.reply);
        backend = MethodChannelGameStreamVideoBackend::create(host.appMessenger(), {});
        const auto surface = initialize();
        ASSERT_FALSE(surface.has_value());
        EXPECT_EQ(surface.error().message, QString::fromUtf8(test.error));
        // The count is read as soon as initialize has answered, so the disposal has to reach the
        // program before the error reaches the caller.
        EXPECT_EQ(program.count("dispose"), test.disposals);
    }
}

TEST_F(MethodChannelGameStreamVideoBackendTest, ArgumentsAreCheckedBeforeTheProgramIsAsked) {
    EXPECT_EQ(initialize(0, 720).error().message, QStringLiteral("Decoder surface dimensions must be positive"));
    // 241 is the first rate above the range; 240 itself is accepted in the surface test.
    EXPECT_EQ(initialize(1280, 720, 241).error().message, QStringLiteral("fps: must be between 1 and 240: 241"));
    EXPECT_EQ(submit(frame(1)).error().message, QStringLiteral("GameStream video backend is not ready"));
    // The three refusals above were decided inside the back-end: not one of them sent a call over
    // the channel.
    EXPECT_TRUE(program.calls.empty());
    ASSERT_TRUE(initialize().has_value());
    EXPECT_EQ(initialize().error().message, QStringLiteral("GameStream video backend was already initialized"));
    // The back-end is ready by now, so this error comes from the empty data and not from a missing
    // initialization.
    EXPECT_EQ(submit({QByteArray(), GsVideoCodec::H264, 1, 0, true}).error().message,
              QStringLiteral("frame.data: must not be empty"));
}

TEST_F(MethodChannelGameStreamVideoBackendTest, FramesTravelWithTheCurrentRateAndComeBackAsTelemetry) {
    ASSERT_TRUE(initialize().has_value());
    // Initialization set 60 frames per second. The new rate takes effect without a call to wait
    // for and shows up in the arguments of the next submitted frame.
    ASSERT_TRUE(backend->updateFrameRate(30).has_value());
    const auto result = submit(frame(12, true), false);
    ASSERT_TRUE(result.has_value()) << result.error().message.toStdString();
    EXPECT_EQ(result->telemetry.frameIndex, 12);
    // The round trip is measured in real time, so only its lower bound can be checked.
    EXPECT_GE(result->telemetry.channelRoundTripUs, 0);
    const Value& arguments = program.calls.back().arguments;
    EXPECT_EQ(arguments.get("codec"), Value("h264"));
    EXPECT_EQ(arguments.get("frameIndex").asInt64(), 12);
    EXPECT_EQ(arguments.get("timestamp").asInt64(), 18'000);
    EXPECT_EQ(arguments.get("isKeyframe"), Value(true));
    EXPECT_EQ(arguments.get("fps").asInt64(), 30);
    EXPECT_EQ(arguments.get("display"), Value(false));
    EXPECT_EQ(arguments.get("data").asBytes()->size(), 100u);

    // The program reports frame 7 as done while frame 8 is the one in flight. The back-end
    // compares the two indexes and fails the submit rather than crediting the telemetry to the
    // wrong frame.
    program.answers.insert_or_assign("submit", MethodResult::success(testing::videoTelemetry(7)));
    EXPECT_EQ(submit(frame(8)).error().message,
              QStringLiteral("Native decoder completed frame 7 while 8 was submitted"));

    // Backpressure is not an error for the caller: the submit succeeds with telemetry that counts
    // the rejections so far, 1 and then 2, and asks for a keyframe because the rejected frames
    // never got decoded.
    program.answers.insert_or_assign("submit", MethodResult::error({"decoder_backpressure", "too many", {}}));
    const auto first = submit(frame(9));
    const auto second = submit(frame(10));
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->telemetry.backpressureRejections, 1);
    EXPECT_EQ(second->telemetry.backpressureRejections, 2);
    EXPECT_TRUE(second->telemetry.requiresKeyframe);

    // An error with this other code does fail the submit, and the program's message is passed on
    // unchanged.
    program.answers.insert_or_assign("submit", MethodResult::error({"decoder_failure", "The frame is bad", {}}));
    EXPECT_EQ(submit(frame(11)).error().message, QStringLiteral("The frame is bad"));
}

TEST_F(MethodChannelGameStreamVideoBackendTest, TheProgramsEventsAreReadWhileInitialized) {
    EXPECT_TRUE(program.sendEvent("firstFrameRendered").isNotImplemented()) << "no handler before initialize";
    ASSERT_TRUE(initialize().has_value());
    EXPECT_TRUE(program.sendEvent("firstFrameRendered").isSuccess());
    EXPECT_EQ(firstFrames, 1);
    // A frameIndex of -1 is the lowest value accepted here; -2 is refused in the cases below.
    EXPECT_TRUE(program.sendEvent("decoderDrained", ValueMap{{"frameIndex", -1}, {"keyframeIndex", 4}}).isSuccess());

    struct Case {
        const char* method;
        Value arguments;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"decoderDrained", Value(), "Native decoder drained event is malformed"},
        {"decoderDrained", ValueMap{{"frameIndex", -2}, {"keyframeIndex", 4}},
         "Native decoder drained event has an invalid frameIndex"},
        {"decoderDrained", ValueMap{{"frameIndex", 1}, {"keyframeIndex", std::int64_t{0x1'0000'0000}}},
         "Native decoder drained event has an invalid keyframeIndex"},
        {"nativeVideoProgress", ValueMap{}, "Unknown GameStream video event"},
    };
    // A bad event is answered with an error to the program; it does not remove the handler, so the
    // following cases still get their own answers.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.error);
        const auto answer = program.sendEvent(test.method, test.arguments);
        ASSERT_TRUE(answer.isError());
        EXPECT_EQ(answer.errorReply()->message, test.error);
    }

    EXPECT_TRUE(waitWithin(backend->dispose()).has_value());
    EXPECT_EQ(program.count("dispose"), 1u);
    // Disposal takes the handler off the channel, so a late event cannot reach the callback and
    // the count stays at 1.
    EXPECT_TRUE(program.sendEvent("firstFrameRendered").isNotImplemented()) << "the handler is gone";
    EXPECT_EQ(firstFrames, 1);
}

TEST_F(MethodChannelGameStreamVideoBackendTest, ConcurrentDisposalsShareOneCallAndAFailureIsRetried) {
    ASSERT_TRUE(initialize().has_value());
    // Holding the reply keeps the first disposal unfinished while the second one starts, which is
    // what makes them overlap.
    program.holding.insert("dispose");
    const testing::TaskProbe<std::expected<void, GameStreamError>> first(backend->dispose());
    const testing::TaskProbe<std::expected<void, GameStreamError>> second(backend->dispose());
    ASSERT_TRUE(testing::waitUntil([&] { return program.heldCount() == 1; }));
    // The reply is picked when the call is released, so it can still be set after the call has
    // arrived.
    program.answers.insert_or_assign("dispose", MethodResult::error({"failed", "still busy", {}}));
    program.release("dispose");
    ASSERT_TRUE(testing::waitUntil([&] { return first.settled() && second.settled(); }));
    EXPECT_EQ(first.value().error().message, QStringLiteral("still busy"));
    EXPECT_EQ(second.value().error().message, QStringLiteral("still busy"));

    // The failure leaves the decoder unreleased, so the next disposal sends a new call. The one
    // after it finds the decoder released and succeeds without a call, giving two calls in total:
    // the shared failed one and the retry.
    program.answers.insert_or_assign("dispose", MethodResult::success());
    EXPECT_TRUE(waitWithin(backend->dispose()).value().has_value());
    EXPECT_TRUE(waitWithin(backend->dispose()).value().has_value());
    EXPECT_EQ(program.count("dispose"), 2u) << "a released decoder is not disposed again";
}

}  // namespace
}  // namespace lumaris::app
