/*
 * Checks the native receiver back-end: its start, stop, punch and address lookup commands and the
 * progress events that come back from a scripted program side. The fixture scripts a good answer
 * for the commands and initializes the back-end, so that the start is the second recorded call;
 * the receiver token is read from there and sent back with each progress event. Failures arrive
 * through a callback that collects their texts. Time limits run on a fake clock, which a test
 * moves by hand, while the channel itself is served by the real event loop.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <QUuid>

#include "await_task.hpp"
#include "engine/engine_host.hpp"
#include "fake_clock.hpp"
#include "gamestream/method_channel_native_video_backend.hpp"
#include "qt_printers.hpp"
#include "scripted_video_decoder.hpp"
#include "task_probe.hpp"

// The native receiver back-end against a scripted program side of the video channel.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using engine::MethodResult;
using engine::Value;
using engine::ValueMap;
using testing::waitUntil;
using testing::waitWithin;

// A snapshot that the back-end accepts as it stands: zero counters, no frame or keyframe seen yet
// (-1), and no error. Tests change one entry to get a single fault.
ValueMap nativeReceiverMap(bool stopped = false) {
    ValueMap map;
    // Taking the names from the snapshot type keeps this map complete when a counter is added
    // there.
    for (const auto name : GameStreamNativeVideoSnapshot::kCounterNames)
        map.set(std::string(name), Value(std::int64_t{0}));
    map.set("lastFrameIndex", Value(std::int64_t{-1}));
    map.set("lastKeyframeIndex", Value(std::int64_t{-1}));
    map.set("stopped", Value(stopped));
    map.set("error", Value());
    return map;
}

// The two 16-byte blocks hold different bytes, so a mix-up would show: the iv sent to the program
// has to begin with 1.
GameStreamNativeReceiverStart nativeStart() {
    return {GsVideoCodec::H265, QStringLiteral("127.0.0.1"), 47998, QByteArray(16, '\1'), 7, QByteArray(16, '\2')};
}

class MethodChannelNativeVideoBackendTest : public ::testing::Test {
protected:
    // Also called by hand in a test that swaps the back-end, since initialization and the failure
    // callback belong to one back-end. It puts back the good answers, so a test has to script its
    // own errors afterwards.
    void SetUp() override {
        program.answers.insert_or_assign("startNativeReceiver",
                                         MethodResult::success(ValueMap{{"started", true}, {"receiverToken", "x"}}));
        program.answers.insert_or_assign("stopNativeReceiver", MethodResult::success());
        program.answers.insert_or_assign("punchNativeReceiver", MethodResult::success(ValueMap{{"ok", true}}));
        program.answers.insert_or_assign("requestNativeReflexive", MethodResult::success(ValueMap{{"ok", true}}));
        program.answers.insert_or_assign("updateNativeFrameRate", MethodResult::success(ValueMap{{"ok", true}}));
        // A missing answer is folded into an error, so both a timeout and a refusal stop the test
        // here.
        ASSERT_TRUE(waitWithin(backend->initialize(1280, 720, 60)).value_or(std::unexpected(GameStreamError{})));
        backend->onNativeFailure = [this](const QString& text) { failures.append(text); };
    }

    std::expected<void, GameStreamError> start() {
        return waitWithin(backend->startNativeReceiver(nativeStart()))
            .value_or(std::unexpected(GameStreamError::state(QStringLiteral("no answer"))));
    }

    // The back-end makes up the token itself, so the tests have to read it from the recorded
    // start. This holds only while initialize is call 0 and the start is call 1; clearing the
    // calls in between shifts the positions.
    std::string token() const {
        const auto* text = program.calls.at(1).arguments.get("receiverToken").asString();
        return text != nullptr ? *text : std::string();
    }

    // Sends an event as the running receiver would, or as a different one if a token is given.
    // Telemetry left out travels as a null value.
    MethodResult progress(Value receiver, Value telemetry = {}, std::optional<std::string> forToken = {}) {
        return program.sendEvent("nativeVideoProgress", ValueMap{{"receiverToken", forToken.value_or(token())},
                                                                 {"receiver", std::move(receiver)},
                                                                 {"telemetry", std::move(telemetry)}});
    }

    // The host and the clock come before the back-end because it is created from both.
    engine::EngineHost host{engine::EngineProject()};
    testing::ScriptedVideoDecoder program{host.hostMessenger()};
    testing::FakeClock clock;
    std::shared_ptr<MethodChannelNativeVideoBackend> backend =
        MethodChannelNativeVideoBackend::create(host.appMessenger(), {}, clock);
    QStringList failures;
};

TEST_F(MethodChannelNativeVideoBackendTest, StartsOneReceiverWithItsKeysAndLimits) {
    ASSERT_TRUE(start());
    const Value& arguments = program.calls.at(1).arguments;
    EXPECT_EQ(program.calls.at(1).method, "startNativeReceiver");
    // The token has to parse as a UUID; text that does not would give a null one.
    EXPECT_FALSE(QUuid::fromString(QString::fromStdString(token())).isNull());
    EXPECT_EQ(arguments.get("codec"), Value("h265"));
    // The key and the iv cross the channel as lists of integers, one per byte, not as byte arrays.
    EXPECT_EQ(arguments.get("videoKey").asList()->size(), 16U);
    EXPECT_EQ(arguments.get("iv").asList()->front(), Value(std::int64_t{1}));
    EXPECT_EQ(arguments.get("sessionId"), Value(std::int64_t{7}));
    // The limits are 8 MiB for the receive buffer (8 * 1048576) and 32 MiB for buffered video (32
    // * 1048576).
    EXPECT_EQ(arguments.get("receiveBufferBytes"), Value(std::int64_t{8'388'608}));
    EXPECT_EQ(arguments.get("maxBufferedVideoBytes"), Value(std::int64_t{33'554'432}));

    // A back-end runs one receiver in its life, so a second start is refused even though the first
    // one succeeded.
    const auto again = start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, QStringLiteral("Native video receiver cannot restart before disposal"));
}

TEST_F(MethodChannelNativeVideoBackendTest, AFailedStartStopsTheReceiverAndCannotBeRetried) {
    struct Case {
        const char* name;
        MethodResult reply;
        const char* error;
    };
    // The start can fail in two ways: a success reply that says the receiver is not running, and
    // an error reply whose message is passed on.
    const std::vector<Case> cases = {
        {"not started", MethodResult::success(ValueMap{{"started", false}}), "Native video receiver did not start"},
        {"refused",
         MethodResult::error({"native_receiver_start_failed", "Native video UDP receiver could not start", {}}),
         "Native video UDP receiver could not start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own back-end because a failed start uses it up. These are not
        // initialized first, which shows that starting the receiver does not depend on the
        // surface.
        backend = MethodChannelNativeVideoBackend::create(host.appMessenger(), {}, clock);
        program.calls.clear();
        program.answers.insert_or_assign("startNativeReceiver", c.reply);
        const auto started = waitWithin(backend->startNativeReceiver(nativeStart()));
        ASSERT_TRUE(started && !*started);
        EXPECT_EQ(started->error().message, QString::fromUtf8(c.error));
        // The stop goes out even though the start failed, in case the program has set up part of a
        // receiver.
        EXPECT_EQ(program.count("stopNativeReceiver"), 1U);
        EXPECT_EQ(waitWithin(backend->startNativeReceiver(nativeStart()))->error().message,
                  QStringLiteral("Native video receiver cannot restart before disposal"));
    }
}

TEST_F(MethodChannelNativeVideoBackendTest, AStartWithoutAnswerFailsAfterThreeSeconds) {
    program.holding.insert("startNativeReceiver");
    const testing::TaskProbe<std::expected<void, GameStreamError>> started(backend->startNativeReceiver(nativeStart()));
    // The clock may move only once the program has the call, so that the start is known to be
    // waiting for the reply.
    ASSERT_TRUE(waitUntil([&] { return program.heldCount() == 1; }));
    // The limit is exact: nothing happens at 2999 ms, and the next millisecond ends the wait at
    // 3000.
    clock.advance(2999ms);
    EXPECT_FALSE(started.settled());
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return started.settled(); }));
    EXPECT_FALSE(started.value());
    // The program may still complete a start that has timed out, so it is told to stop.
    EXPECT_EQ(program.count("stopNativeReceiver"), 1U);
}

TEST_F(MethodChannelNativeVideoBackendTest, StopsAreSentOnceAndOnlyForAStartedReceiver) {
    // With no receiver started there is nothing to stop, so the stop succeeds without a call.
    auto idle = MethodChannelNativeVideoBackend::create(host.appMessenger(), {}, clock);
    EXPECT_TRUE(waitWithin(idle->stopNativeReceiver()).value_or(std::unexpected(GameStreamError{})));
    EXPECT_EQ(program.count("stopNativeReceiver"), 0U);

    ASSERT_TRUE(start());
    // Two stops in progress at once share a single call, and both get its result.
    const testing::TaskProbe<std::expected<void, GameStreamError>> first(backend->stopNativeReceiver());
    const testing::TaskProbe<std::expected<void, GameStreamError>> second(backend->stopNativeReceiver());
    ASSERT_TRUE(waitUntil([&] { return first.settled() && second.settled(); }));
    EXPECT_TRUE(first.value() && second.value());
    EXPECT_EQ(program.count("stopNativeReceiver"), 1U);
    EXPECT_FALSE(waitWithin(backend->punchNativeReceiver()).value_or(true)) << "no command after the stop";
}

TEST_F(MethodChannelNativeVideoBackendTest, ProgressReachesTheCallbacksAndAStoppedReceiverFailsOnce) {
    ASSERT_TRUE(start());
    int snapshots = 0;
    std::vector<std::int64_t> progressed;
    // The callback can refuse a snapshot by returning an error; this one accepts each of them.
    backend->onNativeSnapshot = [&](const GameStreamNativeVideoSnapshot&) -> std::expected<void, GameStreamError> {
        ++snapshots;
        return {};
    };
    backend->onNativeProgress = [&](const GameStreamVideoSubmitResult& result) {
        progressed.push_back(result.telemetry.frameIndex);
    };

    // One event feeds both callbacks: the receiver part gives the snapshot and the telemetry part
    // gives frame 41.
    EXPECT_TRUE(progress(nativeReceiverMap(), testing::videoTelemetry(41)).isSuccess());
    // The snapshot says stopped, but its token is not the running receiver's, so it is answered
    // with success and otherwise ignored.
    EXPECT_TRUE(progress(nativeReceiverMap(true), {}, "another").isSuccess());
    EXPECT_EQ(snapshots, 1) << "another receiver's event changes nothing";
    EXPECT_EQ(progressed, std::vector<std::int64_t>{41});
    EXPECT_TRUE(failures.isEmpty());

    // A stopped receiver keeps reporting that it is stopped; only the first report becomes a
    // failure.
    progress(nativeReceiverMap(true));
    progress(nativeReceiverMap(true));
    EXPECT_EQ(failures, QStringList{QStringLiteral("Native video receiver failed: stopped")});

    // Even an unreadable event adds nothing once a failure has been reported.
    progress(Value("no map"));
    EXPECT_EQ(failures.size(), 1);
}

TEST_F(MethodChannelNativeVideoBackendTest, AnUnreadableSnapshotOrAFailedRequiredPunchIsReported) {
    ASSERT_TRUE(start());
    auto lowered = nativeReceiverMap();
    // -1 stands for no frame yet, so -2 is the first value that cannot be valid.
    lowered.set("lastFrameIndex", Value(std::int64_t{-2}));
    progress(lowered);
    EXPECT_EQ(failures,
              QStringList{QStringLiteral("Invalid native video progress: Invalid native video lastFrameIndex")});

    // The first back-end has already reported its one failure and would stay silent, so the
    // punches need a fresh one.
    auto other = MethodChannelNativeVideoBackend::create(host.appMessenger(), {}, clock);
    backend = other;
    SetUp();
    failures.clear();
    program.calls.clear();
    ASSERT_TRUE(start());
    // Set after SetUp, which would otherwise overwrite it with the good answer.
    program.answers.insert_or_assign(
        "punchNativeReceiver",
        MethodResult::error({"stale_receiver", "The native video receiver is no longer active", {}}));
    // The argument decides only whether a failure is reported; the punch returns false either way.
    EXPECT_FALSE(waitWithin(backend->punchNativeReceiver(false)).value_or(true));
    EXPECT_TRUE(failures.isEmpty()) << "an optional punch fails silently";
    EXPECT_FALSE(waitWithin(backend->punchNativeReceiver(true)).value_or(true));
    EXPECT_EQ(
        failures,
        QStringList{QStringLiteral("Native video control failed: The native video receiver is no longer active")});
}

TEST_F(MethodChannelNativeVideoBackendTest, TheReflexiveAddressComesFromSnapshotsWithinTheWait) {
    ASSERT_TRUE(start());
    // The reply has to carry the receiver's token, so it can be scripted only after the start.
    program.answers.insert_or_assign(
        "nativeReceiverSnapshot",
        MethodResult::success(
            ValueMap{{"receiverToken", token()}, {"stunComplete", true}, {"reflexiveAddress", "203.0.113.9:40000"}}));
    const auto found = waitWithin(backend->nativeReflexiveAddress(QStringLiteral("stun.example")));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, QStringLiteral("203.0.113.9:40000"));
    // Call 2 is the address request, after initialize and the start. The caller names only a host,
    // so the port 19302 is the back-end's default.
    const Value& request = program.calls.at(2).arguments;
    EXPECT_EQ(request.get("host"), Value("stun.example"));
    EXPECT_EQ(request.get("port"), Value(std::int64_t{19302}));

    // The lookup never completes with this reply, so the back-end polls until its wait is over and
    // then returns no address instead of an error.
    program.answers.insert_or_assign(
        "nativeReceiverSnapshot", MethodResult::success(ValueMap{{"receiverToken", token()}, {"stunComplete", false}}));
    const testing::TaskProbe<std::optional<QString>> pending(
        backend->nativeReflexiveAddress(QStringLiteral("stun.example")));
    // Each poll is answered through the event loop; one that is answered late only delays the next.
    int advances = 0;
    // Each round gives the back-end up to 1 s of real time to send its next poll and a moment to
    // settle, then moves the fake clock by 50 ms. Moving it without waiting could use up the limit
    // before the polls had been answered.
    for (; advances < 60 && !pending.settled(); ++advances) {
        const auto asked = program.count("nativeReceiverSnapshot");
        waitUntil([&] { return program.count("nativeReceiverSnapshot") > asked || pending.settled(); }, 1s);
        waitUntil([&] { return pending.settled(); }, 5ms);
        clock.advance(50ms);
    }
    ASSERT_TRUE(waitUntil([&] { return pending.settled(); }));
    EXPECT_EQ(pending.value(), std::nullopt);
    // 900 ms take 18 steps of 50 ms; the other 6 steps leave 300 ms for a poll still open at the
    // end.
    EXPECT_LE(advances, 24) << "the wait ends once 900 ms have passed, plus at most one snapshot limit";
    // One poll belongs to the successful lookup above, so the second lookup must have polled at
    // least twice.
    EXPECT_GE(program.count("nativeReceiverSnapshot"), 1U + 2U);
}

}  // namespace
}  // namespace lumaris::app
