/*
 * Runs the macOS video plugin against C functions that play the native receiver, and talks to it
 * over its method channel. offer queues a frame; tick advances the timers and drains the receive
 * queue, on which the plugin takes frames for the decoder; reports come back as
 * nativeVideoProgress calls, collected in progress. The C functions carry no context pointer, so
 * they share one process-wide state object behind a mutex, which SetUp resets. Frames point into
 * buffers owned by the tests, and those buffers have to outlive them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include "await_task.hpp"
#include "engine/engine_host.hpp"
#include "macos_gamestream_video_plugin.hpp"
#include "timer_source.hpp"
#include "video_channel_fixture.hpp"
#include "video_test_streams.hpp"

// The decoder running a scripted native receiver on a manual clock: the receiver's C functions
// hand out frames that point into real encoded streams and answer snapshots the test writes.
namespace lumaris::program {
namespace {

using namespace std::chrono_literals;
using engine::Value;
using engine::ValueMap;

// Shared between the test thread and the plugin's queues, so its fields are read and written under
// mutex.
struct ScriptedNativeReceiver {
    std::mutex mutex;
    // Each test's receiver has a handle of its own, so that the receiver of an earlier test, whose
    // stop may still run on its queue, leaves this test's receiver alone.
    std::uint64_t handle = 41;
    // What the start function returns: the current handle for success, or 0 to make the start
    // fail.
    std::uint64_t startResult = 41;
    std::string configuration;
    std::vector<std::string> commands;
    std::deque<LumarisGsReceivedVideoFrame*> frames;
    std::vector<const std::uint8_t*> freedData;
    bool stopped = false;
    bool awaitingKeyframe = false;
    // Grows on every snapshot while awaiting a key frame: dependent video keeps coming.
    std::int64_t framesReceived = 0;
};

ScriptedNativeReceiver& scriptedReceiver() {
    static ScriptedNativeReceiver receiver;
    return receiver;
}

std::uint64_t scriptedReceiverStart(const char* configuration) {
    auto& receiver = scriptedReceiver();
    std::scoped_lock lock(receiver.mutex);
    receiver.configuration = configuration;
    return receiver.startResult;
}

// Records a command even when it refuses it, so a test can count refused attempts. Text containing
// "recover" gets -2, and other commands get 0.
std::int32_t scriptedReceiverCommand(std::uint64_t, const char* command) {
    auto& receiver = scriptedReceiver();
    std::scoped_lock lock(receiver.mutex);
    receiver.commands.emplace_back(command);
    return receiver.commands.back().find("recover") != std::string::npos ? -2 : 0;
}

char* scriptedReceiverSnapshot(std::uint64_t) {
    auto& receiver = scriptedReceiver();
    std::scoped_lock lock(receiver.mutex);
    if (receiver.awaitingKeyframe) ++receiver.framesReceived;
    const std::string text =
        "{\"awaitingKeyframe\":" + std::string(receiver.awaitingKeyframe ? "true" : "false") +
        ",\"idrSerial\":1,\"lastKeyframeIndex\":0,\"framesReceived\":" + std::to_string(receiver.framesReceived) +
        ",\"packetsReceived\":0,\"incompleteFrames\":0,\"stopped\":" + (receiver.stopped ? "true" : "false") + "}";
    // strdup allocates with malloc, so the text has to come back through
    // scriptedReceiverStringFree, which calls free.
    return strdup(text.c_str());
}

void scriptedReceiverStringFree(char* text) {
    free(text);
}

// Hands over the oldest frame, or null when none is queued. The taker owns it until it passes it
// to scriptedReceiverFrameFree.
LumarisGsReceivedVideoFrame* scriptedReceiverTakeFrame(std::uint64_t) {
    auto& receiver = scriptedReceiver();
    std::scoped_lock lock(receiver.mutex);
    if (receiver.frames.empty()) return nullptr;
    auto* frame = receiver.frames.front();
    receiver.frames.pop_front();
    return frame;
}

// Deletes the frame record but not its data, which belongs to the test's stream. The address is
// noted first, as it cannot be read after the delete.
void scriptedReceiverFrameFree(LumarisGsReceivedVideoFrame* frame) {
    auto& receiver = scriptedReceiver();
    std::scoped_lock lock(receiver.mutex);
    receiver.freedData.push_back(frame->data);
    delete frame;
}

// With handle 43 current, a late stop for 42 changes nothing.
void scriptedReceiverStop(std::uint64_t handle) {
    auto& receiver = scriptedReceiver();
    std::scoped_lock lock(receiver.mutex);
    if (handle == receiver.handle) receiver.stopped = true;
}

class GameStreamVideoNativeReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& receiver = scriptedReceiver();
        std::scoped_lock lock(receiver.mutex);
        receiver.startResult = ++receiver.handle;
        receiver.commands.clear();
        receiver.frames.clear();
        receiver.freedData.clear();
        receiver.stopped = false;
        receiver.awaitingKeyframe = false;
        receiver.framesReceived = 0;
        clock->set_ns(1'000'000'000);
        app.setMethodCallHandler([this](engine::MethodCall call, engine::MethodReply reply) {
            if (call.method == "nativeVideoProgress") progress.push_back(call.arguments);
            reply.success();
        });
    }

    void TearDown() override {
        decompression->release_outputs();
        // Destroyed here while host, app and progress still exist. Left to member order, progress
        // and app would go first, while the plugin could still be reporting to them.
        plugin.reset();
    }

    GameStreamVideoPlatform receiverPlatform() {
        auto platform = testing::testVideoPlatform(decompression);
        platform.dispatch = std::make_shared<platform::Dispatch>(timers);
        platform.clock = clock;
        platform.receiverBridge = [] {
            return std::make_shared<const GameStreamVideoReceiverBridge>(GameStreamVideoReceiverBridge::Functions{
                scriptedReceiverStart, scriptedReceiverCommand, scriptedReceiverSnapshot, scriptedReceiverStringFree,
                scriptedReceiverTakeFrame, scriptedReceiverFrameFree, scriptedReceiverStop});
        };
        return platform;
    }

    // Blocks until the reply arrives. A reply that does not come in time turns into
    // notImplemented, so the caller's check fails instead of hanging.
    engine::MethodResult call(std::string method, Value arguments = {}) {
        auto result = app::testing::waitWithin(app.invoke(std::move(method), std::move(arguments)));
        return result ? std::move(*result) : engine::MethodResult::notImplemented();
    }

    engine::MethodResult start(std::string codec = "h264") {
        EXPECT_TRUE(call("initialize", ValueMap{{"width", 320}, {"height", 240}, {"fps", 30}}).isSuccess());
        return call("startNativeReceiver", ValueMap{{"receiverToken", "t-1"},
                                                    {"codec", std::move(codec)},
                                                    {"videoKey", engine::ByteList(16, 7)},
                                                    {"hostIp", "127.0.0.1"}});
    }

    // Runs the receive queue's work up to `step` from now.
    void tick(std::chrono::nanoseconds step) {
        // Due timers put their work on the receive queue, so the advance has to come before the
        // drain.
        timers->advance(step);
        for (const auto& queue : dispatch().live_queues("com.kestrix.lumarisRemote.video.receive")) queue->drain();
    }

    platform::Dispatch& dispatch() { return *platformInUse.dispatch; }

    // Queues a frame that borrows bytes without copying, so the vector must stay alive and
    // unchanged until the frame is freed.
    void offer(const std::vector<std::uint8_t>& bytes, std::uint32_t index, bool keyframe) {
        auto& receiver = scriptedReceiver();
        std::scoped_lock lock(receiver.mutex);
        receiver.frames.push_back(new LumarisGsReceivedVideoFrame{const_cast<std::uint8_t*>(bytes.data()), bytes.size(),
                                                                  index, index * 3000, 1,
                                                                  keyframe ? std::uint8_t{1} : std::uint8_t{0}});
    }

    std::size_t freed() {
        auto& receiver = scriptedReceiver();
        std::scoped_lock lock(receiver.mutex);
        return receiver.freedData.size();
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualTimerSource> timers = std::make_shared<platform::ManualTimerSource>(clock);
    std::shared_ptr<platform::AvcodecVideoDecompression> decompression =
        std::make_shared<platform::AvcodecVideoDecompression>();
    // receiverPlatform reads clock, timers and decompression, so those three members have to be
    // declared above this one. The plugin in turn needs platformInUse and host.
    GameStreamVideoPlatform platformInUse = receiverPlatform();
    engine::EngineHost host{engine::EngineProject()};
    std::unique_ptr<MacOSGameStreamVideoPlugin> plugin = MacOSGameStreamVideoPlugin::registerWith(
        host.pluginRegistry().registrarForPlugin("MacOSGameStreamVideoPlugin"), platformInUse);
    engine::MethodChannel app{"lumaris_remote/gamestream_video", host.appMessenger()};
    std::vector<Value> progress;
};

TEST_F(GameStreamVideoNativeReceiverTest, FramesFlowFromTheReceiverIntoTheDecoderWithoutCopies) {
    const auto& stream = testing::h264TestStreams();
    ASSERT_TRUE(stream.complete());
    const auto started = start();
    ASSERT_TRUE(started.isSuccess()) << started.failureText("start", "video");
    EXPECT_EQ(started.value(), Value(ValueMap{{"started", true}, {"receiverToken", "t-1"}}));
    {
        auto& receiver = scriptedReceiver();
        std::scoped_lock lock(receiver.mutex);
        // The codec given to start stays out of the receiver's configuration, while the key's
        // bytes become a JSON array of numbers.
        EXPECT_EQ(receiver.configuration.find("codec"), std::string::npos);
        EXPECT_NE(receiver.configuration.find("\"videoKey\":[7,7,7"), std::string::npos);
    }
    // While a native receiver runs, units submitted over the channel are refused.
    EXPECT_EQ(call("submit", testing::submitArguments(stream.large[0].bytes, "h264", 0, true)).errorReply()->code,
              "native_receiver_active");

    for (std::uint32_t index = 0; index < 6; ++index) offer(stream.large[index].bytes, index, index == 0);
    // One tick is enough for all six queued frames. Decoding finishes in its own time, hence the
    // wait.
    tick(4ms);
    ASSERT_TRUE(app::testing::waitUntil([&] { return freed() == 6; }));
    {
        auto& receiver = scriptedReceiver();
        std::scoped_lock lock(receiver.mutex);
        for (std::uint32_t index = 0; index < 6; ++index)
            EXPECT_EQ(receiver.freedData[index], stream.large[index].bytes.data())
                << "the decoder read the receiver's bytes";
    }

    tick(100ms);
    // A report may come without telemetry, so the wait goes on until the latest one has it.
    ASSERT_TRUE(
        app::testing::waitUntil([&] { return !progress.empty() && !progress.back().get("telemetry").isNull(); }));
    const Value& event = progress.back();
    EXPECT_EQ(event.get("receiverToken"), Value("t-1"));
    EXPECT_TRUE(event.get("error").isNull());
    EXPECT_EQ(event.get("telemetry").get("framesDecoded"), Value(std::int64_t{6}));
    EXPECT_EQ(event.get("receiver").get("awaitingKeyframe"), Value(false));

    EXPECT_EQ(call("punchNativeReceiver", ValueMap{{"receiverToken", "t-1"}}).value(), Value(ValueMap{{"ok", true}}));
    EXPECT_EQ(call("recoverNativeReceiver", ValueMap{{"receiverToken", "t-1"}}).errorReply()->message,
              "Native receiver rejected the command (-2)");
    // A wrong token and an invalid frame rate with the right token share the code stale_receiver.
    EXPECT_EQ(call("punchNativeReceiver", ValueMap{{"receiverToken", "t-2"}}).errorReply()->code, "stale_receiver");
    EXPECT_EQ(call("updateNativeFrameRate", ValueMap{{"receiverToken", "t-1"}, {"fps", 0}}).errorReply()->code,
              "stale_receiver");
    EXPECT_EQ(call("nativeReceiverSnapshot", ValueMap{{"receiverToken", "t-1"}}).value().get("receiverToken"),
              Value("t-1"));
    EXPECT_TRUE(call("stopNativeReceiver", ValueMap{{"receiverToken", "t-1"}}).isSuccess());
    // The stop runs on the receive queue, so draining it comes before the flag is read.
    for (const auto& queue : dispatch().live_queues("com.kestrix.lumarisRemote.video.receive")) queue->drain();
    std::scoped_lock lock(scriptedReceiver().mutex);
    EXPECT_TRUE(scriptedReceiver().stopped);
}

TEST_F(GameStreamVideoNativeReceiverTest, AFrameRateMustBeAFiniteNumberFrom1To240) {
    ASSERT_TRUE(start().isSuccess());
    const auto update = [this](Value fps) {
        return call("updateNativeFrameRate", ValueMap{{"receiverToken", "t-1"}, {"fps", std::move(fps)}});
    };
    // NaN compares false with both bounds, so a check for fps < 1 or fps > 240 alone would let it
    // through. The limits 1 and 240 are accepted, as is the fraction 59.94.
    for (const double refused : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), 0.0, 0.5, 241.0}) {
        const auto answer = update(refused);
        ASSERT_TRUE(answer.errorReply()) << refused;
        EXPECT_EQ(answer.errorReply()->code, "stale_receiver") << refused;
    }
    for (const Value& accepted : {Value(1), Value(240), Value(59.94)})
        EXPECT_EQ(update(accepted).value(), Value(ValueMap{{"ok", true}}));
}

TEST_F(GameStreamVideoNativeReceiverTest, AnAwaitedKeyframeThatNeverComesFailsAfterAboutTwoSeconds) {
    ASSERT_TRUE(start().isSuccess());
    {
        std::scoped_lock lock(scriptedReceiver().mutex);
        // framesReceived now grows with each snapshot while no keyframe arrives, which looks like
        // a live stream and not a silent one.
        scriptedReceiver().awaitingKeyframe = true;
    }
    const std::string sentence = "GameStream kept receiving dependent video without the requested keyframe";
    int steps = 0;
    // steps is not raised by the tick that ends the loop: 19 means the stop came in the 20th tick,
    // after 2.0 s, and 22 means 2.3 s. The cap of 40 ends a run without a stop.
    for (; steps < 40; ++steps) {
        tick(100ms);
        // Taken after the tick, since the scripted functions lock the same mutex and a lock held
        // across it would block them.
        std::scoped_lock lock(scriptedReceiver().mutex);
        if (scriptedReceiver().stopped) break;
    }
    EXPECT_GE(steps, 19);
    EXPECT_LE(steps, 22);
    ASSERT_TRUE(
        app::testing::waitUntil([&] { return !progress.empty() && progress.back().get("error") == Value(sentence); }));
    const auto snapshot = call("nativeReceiverSnapshot", ValueMap{{"receiverToken", "t-1"}});
    ASSERT_TRUE(snapshot.isSuccess());
    EXPECT_EQ(snapshot.value().get("awaitingKeyframe"), Value(true)) << "the snapshot taken when the receiver stopped";
    EXPECT_EQ(snapshot.value().get("receiverToken"), Value("t-1"));
    // A receiver that failed still occupies its place, so a start with a new token is refused too.
    EXPECT_EQ(call("startNativeReceiver", ValueMap{{"receiverToken", "t-3"}, {"codec", "h264"}}).errorReply()->code,
              "native_receiver_already_started");
}

TEST_F(GameStreamVideoNativeReceiverTest, StartRefusalsAndInvalidFrames) {
    // Codec names are matched by case: H264 is refused where h264 is accepted.
    EXPECT_EQ(start("H264").errorReply()->code, "native_receiver_unavailable");
    call("dispose");
    {
        std::scoped_lock lock(scriptedReceiver().mutex);
        scriptedReceiver().startResult = 0;
    }
    const auto failed = start();
    ASSERT_NE(failed.errorReply(), nullptr);
    EXPECT_EQ(failed.errorReply()->code, "native_receiver_start_failed");
    // Even a start that returned 0 leaves the place taken until dispose.
    EXPECT_EQ(call("startNativeReceiver", ValueMap{{"receiverToken", "t-1"}, {"codec", "h264"}}).errorReply()->code,
              "native_receiver_already_started");
    call("dispose");

    {
        std::scoped_lock lock(scriptedReceiver().mutex);
        scriptedReceiver().startResult = scriptedReceiver().handle;
    }
    ASSERT_TRUE(start().isSuccess());
    // A size of zero makes the frame invalid; static storage keeps the vector alive longer than
    // the frame.
    static const std::vector<std::uint8_t> empty;
    offer(empty, 3, false);
    tick(4ms);
    // The refused frame is given back within the same drain, so no wait is needed.
    EXPECT_EQ(freed(), 1U);
    ASSERT_TRUE(app::testing::waitUntil([&] {
        return !progress.empty() &&
               progress.back().get("error") == Value("Native video receiver returned an invalid access unit");
    }));
}

TEST_F(GameStreamVideoNativeReceiverTest, AFrameWithoutItsKeyframeAsksTheReceiverForOneOnce) {
    const auto& stream = testing::h264TestStreams();
    ASSERT_TRUE(start().isSuccess());
    offer(stream.large[1].bytes, 1, false);
    offer(stream.large[2].bytes, 2, false);
    tick(4ms);
    const std::string sentence = "Native video receiver rejected keyframe recovery (-2)";
    ASSERT_TRUE(app::testing::waitUntil([&] {
        return !progress.empty() && progress.back().get("error") == Value(sentence);
    })) << "the scripted receiver refuses recovery";
    // The refusal is reported while the second frame may still be on its way to being freed.
    EXPECT_TRUE(app::testing::waitUntil([&] { return freed() == 2U; })) << freed() << " frames freed";
    // freed() locks this mutex too, so the lock comes after the last call to it.
    std::scoped_lock lock(scriptedReceiver().mutex);
    // Two unusable frames lead to a single command, even though the receiver refused it.
    EXPECT_EQ(std::ranges::count(scriptedReceiver().commands, std::string("{\"command\":\"recover\"}")), 1);
    EXPECT_EQ(scriptedReceiver().freedData.size(), 2U);
}

}  // namespace
}  // namespace lumaris::program
