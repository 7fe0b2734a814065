/*
 * Drives the video adapter from one end with hand-made encoded frames and from the other with
 * scripted decoder answers, then checks what it submitted, dropped, reported and asked for.
 * initialize() captures the frame handler the adapter hands out, feed() pushes frames through it,
 * and the scripted program answers or holds the resulting "submit" calls. The adapter's callbacks
 * record into the fixture, which the tests read once settled() or submitsReach() says the
 * asynchronous part has caught up. Holding "submit" builds up a backlog, and the fake clock moves
 * the time limits by hand.
 */
#include <gtest/gtest.h>

#include "await_task.hpp"
#include "engine/engine_host.hpp"
#include "fake_clock.hpp"
#include "gamestream/gamestream_video_adapter.hpp"
#include "gamestream/method_channel_gamestream_video_backend.hpp"
#include "qt_printers.hpp"
#include "scripted_video_decoder.hpp"
#include "task_probe.hpp"

// The adapter with the channel back-end against a scripted program side of the video channel.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using engine::MethodResult;
using engine::ValueMap;
using Phase = GameStreamVideoAdapterPhase;
using testing::waitUntil;
using testing::waitWithin;

class GameStreamVideoAdapterTest : public ::testing::Test {
protected:
    // The adapter talks through the app side of the host's messenger while the scripted program
    // sits on the host side, so its calls cross the channel. The callbacks capture the fixture and
    // just record.
    std::shared_ptr<GameStreamVideoAdapter> makeAdapter() {
        return GameStreamVideoAdapter::create(
            MethodChannelGameStreamVideoBackend::create(host.appMessenger(), {}), clock,
            {.onFrameDecoded = [this](std::uint32_t index) { decoded.push_back(index); },
             .onFrameSubmitted = [this](const GsVideoFrame&) { ++submitted; },
             .onFrameTelemetry = [this](const GameStreamVideoTelemetry&) { ++telemetry; },
             .onKeyframeRequired = [this](const QString& reason) { requests.push_back(reason); },
             .onOutputDimensions = [this](std::int64_t width,
                                          std::int64_t height) { sizes.emplace_back(width, height); },
             .onStateChanged = [this](const GameStreamVideoAdapterState& state) { phases.push_back(state.phase); },
             .onSustainedBackpressure = [this] { ++backpressureNotices; }});
    }

    // True needs three things: the task ended within the wait, it carries no error, and its value
    // is true. The double dereference unwraps the optional of the wait and then the expected of
    // the adapter.
    bool initialize() {
        const auto ready = waitWithin(
            adapter->initialize(1920, 1080, 60, [this](GsVideoFrameHandler handler, GsVideoCodecSet offered) {
                // This handler is how feed() gets frames into the adapter, so initialize() has to
                // come before the first feed().
                onFrame = std::move(handler);
                codecs = std::move(offered);
                return std::expected<void, GameStreamError>();
            }));
        return ready && ready->has_value() && **ready;
    }

    void feed(std::uint32_t frameIndex, bool keyframe = false, qsizetype size = 100,
              GsVideoCodec codec = GsVideoCodec::H264) {
        // The payload is filler, and the tests vary just its length, to push the queue over its
        // byte limit. The timestamp is computed in 32 bits, so it wraps for the large indexes of
        // the wrap test.
        onFrame({QByteArray(size, 'f'), codec, frameIndex, frameIndex * 1500, keyframe});
    }

    // Waits for the submissions the adapter started to reach the program.
    bool submitsReach(std::size_t count) {
        // The count has to match exactly, so a submission already made beyond it lets the wait
        // time out instead of passing.
        return waitUntil([&] { return program.count("submit") == count; }) &&
               waitUntil([&] { return program.heldCount() + answered() >= count; });
    }
    std::size_t answered() const { return program.count("submit") - program.heldCount(); }
    // Answers come back through the channel asynchronously, so tests wait here before they read
    // what the callbacks recorded.
    bool settled() {
        return waitUntil([&] { return adapter->inFlight() == 0; });
    }
    // Lists the flags in call order, so entry 0 is the first submitted frame. Calls other than
    // "submit" are skipped, and a "submit" has to carry a boolean "display".
    std::vector<bool> displayed() const {
        std::vector<bool> flags;
        for (const auto& call : program.calls) {
            if (call.method == "submit") flags.push_back(*call.arguments.get("display").asBool());
        }
        return flags;
    }
    // Starts the stream: a key frame the decoder has shown.
    void startStreaming(std::uint32_t frameIndex = 0) {
        // The key frame counts as a submission, so later totals include it: six more frames in
        // flight make submitsReach(7).
        ASSERT_TRUE(initialize());
        feed(frameIndex, true);
        ASSERT_TRUE(settled());
    }

    // The order of these members matters: program attaches to host, and adapter comes last because
    // its initializer runs makeAdapter(), which uses host and clock.
    engine::EngineHost host{engine::EngineProject()};
    testing::ScriptedVideoDecoder program{host.hostMessenger()};
    testing::FakeClock clock;
    std::vector<std::uint32_t> decoded;
    int submitted = 0;
    int telemetry = 0;
    std::vector<QString> requests;
    std::vector<std::pair<std::int64_t, std::int64_t>> sizes;
    std::vector<Phase> phases;
    int backpressureNotices = 0;
    GsVideoFrameHandler onFrame;
    GsVideoCodecSet codecs;
    std::shared_ptr<GameStreamVideoAdapter> adapter = makeAdapter();
};

TEST_F(GameStreamVideoAdapterTest, InitializationHandsTheDecoderToTheSession) {
    ASSERT_TRUE(initialize());
    EXPECT_EQ(codecs, (GsVideoCodecSet{GsVideoCodec::H264, GsVideoCodec::H265}));
    EXPECT_EQ(phases, (std::vector{Phase::initializing, Phase::ready}));
    ASSERT_TRUE(adapter->state().surface.has_value());
    EXPECT_EQ(adapter->state().surface->textureId(), 7);
    // The second call passes a tiny size and an empty callback, and the error still names the
    // repeated initialization.
    const auto again = waitWithin(adapter->initialize(1, 1, 1, {}));
    EXPECT_EQ(again->error().message, QStringLiteral("GameStream video adapter was already initialized"));
}

TEST_F(GameStreamVideoAdapterTest, PredictedFramesWaitForAKeyFrameAndAskForItOnce) {
    ASSERT_TRUE(initialize());
    for (std::uint32_t frameIndex : {0u, 1u, 2u}) feed(frameIndex);
    EXPECT_EQ(requests, (std::vector{QStringLiteral("P-frame arrived while awaiting an IDR")}));
    feed(3, true);
    ASSERT_TRUE(settled());
    feed(4);
    ASSERT_TRUE(settled());
    EXPECT_EQ(program.count("submit"), 2u);
    // Frames 0, 1 and 2 are the three drops. Key frame 3 ends the wait, and frame 4 may follow
    // because its predecessor was taken.
    EXPECT_EQ(adapter->droppedFrames(), 3);
    EXPECT_EQ(decoded, (std::vector<std::uint32_t>{3, 4}));
    EXPECT_EQ(sizes, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1920, 1080}})) << "reported once";
    EXPECT_EQ(submitted, 2);
    EXPECT_EQ(telemetry, 2);
}

TEST_F(GameStreamVideoAdapterTest, FramesKeepTheirOrderAndAGapNeedsAKeyFrame) {
    // Starting at 0xFFFF'FFFE makes 0xFFFF'FFFF and then 0 its direct successors in 32-bit
    // arithmetic. The second 0 and the late 0xFFFF'FFFF are not ahead of the last frame taken, so
    // they are dropped without a key frame request.
    startStreaming(0xFFFF'FFFE);
    feed(0xFFFF'FFFF);
    feed(0);
    feed(0);
    feed(0xFFFF'FFFF);
    ASSERT_TRUE(settled());
    EXPECT_EQ(program.count("submit"), 3u) << "across the wrap; a repeat and an older frame are dropped";
    EXPECT_TRUE(requests.empty());

    feed(5, true);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(requests.empty()) << "a gap before a key frame is no loss";
    // Frame 6 is missing, so 7 asks for a key frame and 8 is dropped under the same request until
    // key frame 9 arrives. Submissions are then the earlier 3 plus frames 5, 9 and 10, which is 6.
    // Drops are the repeated 0, the late 0xFFFF'FFFF, 7 and 8, which is 4.
    feed(7);
    feed(8);
    feed(9, true);
    feed(10);
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests, (std::vector{QStringLiteral("encoded frame index gap 5->7")}));
    EXPECT_EQ(program.count("submit"), 6u);
    EXPECT_EQ(adapter->droppedFrames(), 4);
}

TEST_F(GameStreamVideoAdapterTest, AFullQueueIsEmptiedAndReportsBackPressureOncePerFiveSeconds) {
    startStreaming();
    // With the answers held back, frames 1 to 6 stay in flight. Together with the key frame of the
    // start the program has then seen 7 submissions.
    program.holding.insert("submit");
    for (std::uint32_t frameIndex = 1; frameIndex <= 6; ++frameIndex) feed(frameIndex);
    ASSERT_TRUE(submitsReach(7));
    // Frames 7 to 54 are 48 frames and fill the queue exactly. Frame 55 is one too many: the 48
    // waiting and the newcomer go, which gives 49 drops.
    for (std::uint32_t frameIndex = 7; frameIndex <= 54; ++frameIndex) feed(frameIndex);
    EXPECT_EQ(adapter->pendingFrames(), 48u);
    EXPECT_EQ(program.count("submit"), 7u) << "6 in flight at most";
    feed(55);
    EXPECT_EQ(adapter->pendingFrames(), 0u);
    EXPECT_EQ(adapter->droppedFrames(), 49);
    EXPECT_EQ(backpressureNotices, 1);
    EXPECT_EQ(requests, (std::vector{QStringLiteral("adapter queue overflow (active=6, queued=48)")}));

    feed(56, true);
    // Key frame 56 already waits with its 100 bytes, so a frame of kMaxPendingBytes takes the
    // total over the limit with just two frames involved. The key frame is lost with the queue, so
    // another one is requested.
    feed(57, false, GameStreamVideoAdapter::kMaxPendingBytes);
    EXPECT_EQ(adapter->pendingFrames(), 0u) << "more than 16 MiB waiting";
    EXPECT_EQ(backpressureNotices, 1) << "within 5 s";
    // At exactly 5 s a new notice is allowed. The key frame requests are not held to that pace:
    // the overflows at frames 55, 57 and 59 make three.
    clock.advance(5s);
    feed(58, true);
    feed(59, false, GameStreamVideoAdapter::kMaxPendingBytes);
    EXPECT_EQ(backpressureNotices, 2);
    EXPECT_EQ(requests.size(), 3u);
    program.release("submit");
    ASSERT_TRUE(settled());
}

TEST_F(GameStreamVideoAdapterTest, TheDecoderHoldsFewerThanEightUnitsButNeverNone) {
    startStreaming();
    program.holding.insert("submit");
    for (std::uint32_t frameIndex = 1; frameIndex <= 7; ++frameIndex) feed(frameIndex);
    ASSERT_TRUE(submitsReach(7));
    EXPECT_EQ(adapter->pendingFrames(), 1u);
    const auto busy = [](std::int64_t frameIndex) {
        return MethodResult::success(testing::videoTelemetry(
            frameIndex, {{"pendingInputUnits", std::int64_t{7}}, {"nativeOutstandingUnits", std::int64_t{7}}}));
    };
    // After answer k, 6 - k frames are in flight and the decoder reports 7 outstanding. The fifth
    // answer leaves 1 + 7 = 8, which is not fewer than eight, so frame 7 stays queued.
    for (std::int64_t frameIndex = 1; frameIndex <= 5; ++frameIndex) {
        program.answerOldestSubmit(busy(frameIndex));
        ASSERT_TRUE(waitUntil([&] { return adapter->inFlight() == 6 - frameIndex; }));
    }
    EXPECT_EQ(program.count("submit"), 7u) << "1 in flight and 7 outstanding in the decoder";
    // The sixth answer leaves nothing in flight. No further answer would be left to prompt the
    // next submission, so frame 7 has to go now although the decoder still reports 7 units.
    program.answerOldestSubmit(busy(6));
    ASSERT_TRUE(submitsReach(8)) << "nothing in flight: the next frame goes";
    program.release("submit");
    ASSERT_TRUE(settled());
}

TEST_F(GameStreamVideoAdapterTest, UnderABacklogEverySecondPredictedFrameIsDecodedHidden) {
    startStreaming();
    program.holding.insert("submit");
    for (std::uint32_t frameIndex = 1; frameIndex <= 6; ++frameIndex) feed(frameIndex);
    ASSERT_TRUE(submitsReach(7));
    // The entries stand for frames 0 to 6. Frame 4 goes out with frames 1 to 3 unanswered and is
    // the first one hidden; then 5 is shown and 6 hidden. Hidden frames are still submitted,
    // because later predicted frames build on them.
    EXPECT_EQ(displayed(), (std::vector{true, true, true, true, false, true, false}));
    program.release("submit");
    ASSERT_TRUE(settled());
}

TEST_F(GameStreamVideoAdapterTest, RenderedCountersReportEveryPresentedFrameOldestFirst) {
    program.answers.insert_or_assign(
        "submit", MethodResult::success(testing::videoTelemetry(97, {{"framesRendered", std::int64_t{10}}})));
    startStreaming(97);
    // Discards whatever the key frame reported, so the checks below cover frames from 98 on.
    decoded.clear();
    program.answers.insert_or_assign(
        "submit", MethodResult::success(testing::videoTelemetry(98, {{"framesRendered", std::int64_t{10}}})));
    feed(98);
    ASSERT_TRUE(settled());
    program.answers.insert_or_assign(
        "submit", MethodResult::success(testing::videoTelemetry(99, {{"framesRendered", std::int64_t{10}}})));
    feed(99);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(decoded.empty());
    // The counter goes from 10 to 13, so three more frames were presented. They are taken to be
    // the oldest unreported ones, 98, 99 and 100; the first two reported nothing while the counter
    // stood still.
    program.answers.insert_or_assign(
        "submit", MethodResult::success(testing::videoTelemetry(100, {{"framesRendered", std::int64_t{13}}})));
    feed(100);
    ASSERT_TRUE(settled());
    EXPECT_EQ(decoded, (std::vector<std::uint32_t>{98, 99, 100}));
}

TEST_F(GameStreamVideoAdapterTest, DecoderTroubleBecomesKeyFrameRequestsOrTheFailedPhase) {
    startStreaming();
    // This error code is recoverable: it leads to a notice and a key frame request, and the phase
    // stays ready.
    program.answers.insert_or_assign("submit", MethodResult::error({"decoder_backpressure", "busy", {}}));
    feed(1);
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests,
              (std::vector{QStringLiteral("native decoder requested recovery (backpressure=1, recoveries=0)")}));
    EXPECT_EQ(backpressureNotices, 1);
    EXPECT_EQ(adapter->state().phase, Phase::ready);

    program.answers.insert_or_assign("submit", MethodResult::error({"decoder_failure", "The frame is bad", {}}));
    // It has to be a key frame, since the adapter awaits one after its request. A predicted frame
    // would be dropped before the decoder could report the failure.
    feed(2, true);
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests.back(), QStringLiteral("native submission failed: The frame is bad"));
    EXPECT_EQ(adapter->state().phase, Phase::failed);
    EXPECT_EQ(adapter->state().error, QStringLiteral("The frame is bad"));
    EXPECT_TRUE(waitUntil([&] { return program.count("dispose") == 1; }));
    feed(3, true);
    // The three submissions are frames 0, 1 and 2. Frame 3 is a key frame, so it is the failed
    // phase that keeps it back and not a wait for one.
    EXPECT_EQ(program.count("submit"), 3u) << "a failed adapter takes nothing";
}

TEST_F(GameStreamVideoAdapterTest, ACodecTheDecoderLacksFailsTheAdapter) {
    startStreaming();
    // The decoder offered H264 and H265 at initialization. Even a key frame cannot help with
    // another codec, so the adapter fails instead of waiting for recovery.
    feed(1, true, 100, GsVideoCodec::Av1);
    EXPECT_EQ(requests, (std::vector{QStringLiteral("unsupported codec av1")}));
    EXPECT_EQ(adapter->state().error, QStringLiteral("Native decoder does not support AV1"));
    EXPECT_TRUE(waitUntil([&] { return program.count("dispose") == 1; }));
}

TEST_F(GameStreamVideoAdapterTest, DisposalDuringInitializationReleasesTheDecoderOnce) {
    // Holding this answer stops the initialization halfway, which is when dispose() has to come
    // in.
    program.holding.insert("initialize");
    const testing::TaskProbe<std::expected<bool, GameStreamError>> initializing(adapter->initialize(
        1920, 1080, 60, [](GsVideoFrameHandler, GsVideoCodecSet) { return std::expected<void, GameStreamError>(); }));
    ASSERT_TRUE(waitUntil([&] { return program.heldCount() == 1; }));
    const testing::TaskProbe<> disposing(adapter->dispose());
    program.release("initialize");
    ASSERT_TRUE(waitUntil([&] { return initializing.settled() && disposing.settled(); }));
    // An initialization overtaken by disposal ends with the value false and not with an error.
    EXPECT_EQ(initializing.value(), false);
    EXPECT_EQ(adapter->state().phase, Phase::disposed);
    EXPECT_TRUE(waitUntil([&] { return program.count("dispose") == 1; }));
    EXPECT_EQ(program.count("dispose"), 1u);
}

TEST_F(GameStreamVideoAdapterTest, TheFrameRateIsCheckedAndReachesOnlyAReadyDecoder) {
    EXPECT_EQ(adapter->updateFrameRate(0).error().message, QStringLiteral("fps: must be between 1 and 240: 0"));
    EXPECT_FALSE(adapter->updateFrameRate(241).has_value());
    // The rate is accepted before there is a decoder but does not replace the one given to
    // initialize(): the first call recorded below carries 60, not 240.
    EXPECT_TRUE(adapter->updateFrameRate(240).has_value());
    startStreaming();
    ASSERT_TRUE(adapter->updateFrameRate(24).has_value());
    feed(1);
    ASSERT_TRUE(settled());
    EXPECT_EQ(program.calls.back().arguments.get("fps").asInt64(), 24);
    EXPECT_EQ(program.calls.at(0).arguments.get("fps").asInt64(), 60);
}

TEST_F(GameStreamVideoAdapterTest, ADisposalThatNeverAnswersEndsWithinItsLimits) {
    startStreaming();
    program.holding.insert("dispose");
    program.answers.insert_or_assign("submit", MethodResult::error({"decoder_failure", "gone", {}}));
    // The failed submission makes the adapter dispose of the decoder by itself; that held call is
    // the one counted next.
    feed(1, true);
    ASSERT_TRUE(waitUntil([&] { return program.heldCount() == 1; }));
    EXPECT_EQ(adapter->state().phase, Phase::failed);
    const testing::TaskProbe<> disposing(adapter->dispose());
    // The clock moves inside the condition, 500 ms a poll, because one single jump could come
    // before a later time limit has been set.
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(500ms);
        return disposing.settled();
    }));
    EXPECT_EQ(adapter->state().phase, Phase::disposed);
    program.release("dispose");
    EXPECT_TRUE(waitWithin(adapter->dispose())) << "the late answer still settles the disposal";
}

}  // namespace
}  // namespace lumaris::app
