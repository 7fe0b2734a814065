/*
 * Drives the audio adapter through a real message channel pair while the test plays both
 * neighbours: the decoder slot that feeds packets in, and the player that answers "initialize",
 * "submit" and "dispose". A packet goes from feed() through the registered handler into the
 * adapter, over the channel to ScriptedAudioPlayer, and the scripted reply comes back to move the
 * adapter's phase, counters and callbacks. Replies arrive asynchronously, so the tests poll with
 * waitUntil before they check. The scripted answers, the recorded calls and the fixture's counters
 * are shared by the adapters a test creates, which is why looping tests clear the call list for
 * each case.
 */
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <optional>
#include <set>

#include "await_task.hpp"
#include "engine/engine_host.hpp"
#include "engine/method_channel.hpp"
#include "fake_clock.hpp"
#include "gamestream/gamestream_audio_adapter.hpp"
#include "gamestream/macos_gamestream_audio_backend.hpp"
#include "qt_printers.hpp"

// The adapter with the macOS back-end against a scripted program side of the audio channel.
namespace lumaris::app {
namespace {

using engine::MethodResult;
using engine::Value;
using engine::ValueMap;
using Phase = GameStreamAudioAdapterPhase;
using testing::waitUntil;
using testing::waitWithin;

using Bytes = std::vector<std::uint8_t>;

// The defaults agree with each other: 3 packets of 960 frames make the 2880-frame output buffer. A
// test that changes one value can keep the pair consistent, as 4 packets with 3840 frames do.
ValueMap initialized(std::int64_t maxQueuedPackets = 3, std::int64_t outputBufferFrames = 2880) {
    return {{"sampleRate", std::int64_t{48'000}},
            {"channels", std::int64_t{2}},
            {"frameSamples", std::int64_t{960}},
            {"maxQueuedPackets", maxQueuedPackets},
            {"outputBufferFrames", outputBufferFrames}};
}

ValueMap counters(bool droppedOlderPacket = false) {
    return {{"droppedOlderPacket", droppedOlderPacket},
            {"overflowPackets", std::int64_t{0}},
            {"queuedPackets", std::int64_t{1}},
            {"playedPackets", std::int64_t{0}},
            {"outputResyncs", std::int64_t{0}}};
}

MethodResult failure(std::string code, std::string message) {
    return MethodResult::error({std::move(code), std::move(message), {}});
}

// The program's side of "lumaris_remote/gamestream_audio": answers as a healthy player unless
// told otherwise, records every call and can hold a method's replies back.
class ScriptedAudioPlayer {
public:
    explicit ScriptedAudioPlayer(engine::BinaryMessenger programSide)
        : channel_("lumaris_remote/gamestream_audio", programSide) {
        // The handler captures this, so the player must stay at one address while it is
        // registered.
        channel_.setMethodCallHandler([this](engine::MethodCall call, engine::MethodReply reply) {
            // Recording comes before the hold check, so a held call already shows up in calls and
            // submitted although it has no reply yet.
            calls.push_back(call.method);
            if (call.method == "submit") {
                const auto* data = call.arguments.get("data").asBytes();
                // A submit without byte data is recorded as an empty packet, which keeps submitted
                // in step with the number of submit calls.
                submitted.push_back(data != nullptr ? *data : Bytes{});
            }
            if (holding.contains(call.method)) return held.push_back({call.method, std::move(reply)});
            answer(call.method, reply);
        });
    }
    // Unhooks the handler first, because a call delivered after destruction would reach a dangling
    // this.
    ~ScriptedAudioPlayer() { channel_.setMethodCallHandler({}); }

    void release(const std::string& method) {
        // Lifting the hold before the loop lets calls that arrive from now on be answered at once
        // instead of joining the list again.
        holding.erase(method);
        for (auto it = held.begin(); it != held.end();) {
            if (it->first != method) {
                ++it;
                continue;
            }
            // The reply is moved out and its node erased before answering, so the list no longer
            // holds an entry that has been replied to. In a std::list the other iterators stay
            // valid.
            auto reply = std::move(it->second);
            it = held.erase(it);
            answer(method, reply);
        }
    }

    std::size_t count(const std::string& method) const { return std::ranges::count(calls, method); }

    // Looked up when a reply is sent, not when the call arrives, so a test can change the answer
    // of a call that is still held. A method without an entry makes at() throw.
    std::map<std::string, MethodResult> answers{{"initialize", MethodResult::success(initialized())},
                                                {"submit", MethodResult::success(counters())},
                                                {"dispose", MethodResult::success()}};
    std::set<std::string> holding;
    std::list<std::pair<std::string, engine::MethodReply>> held;
    std::vector<std::string> calls;
    std::vector<Bytes> submitted;

private:
    void answer(const std::string& method, engine::MethodReply& reply) const {
        const auto& result = answers.at(method);
        if (const auto* error = result.errorReply()) return reply.error(error->code, error->message);
        reply.success(result.value());
    }

    engine::MethodChannel channel_;
};

class GameStreamAudioAdapterTest : public ::testing::Test {
protected:
    // Both callbacks write to the fixture, so playbackStarts and states add up over every adapter
    // a test makes.
    std::shared_ptr<GameStreamAudioAdapter> makeAdapter() {
        return GameStreamAudioAdapter::create(
            MacOSGameStreamAudioBackend::create(host.appMessenger()), clock, [this] { ++playbackStarts; },
            [this](const GameStreamAudioAdapterState& state) { states.push_back(state); });
    }

    // Initializes with a decoder slot that the test feeds.
    std::optional<bool> initialize(GameStreamAudioAdapter& adapter) {
        // The result is nested: the outer optional is empty on a timeout, the expected inside may
        // hold an error. Both become nullopt here, so comparing with true or false also rules them
        // out.
        auto result = waitWithin(adapter.initialize(
            [this](GsAudioPacketHandler handler) -> std::expected<void, GameStreamError> {
                decoder = std::move(handler);
                return {};
            },
            [this](const GsAudioPacketHandler& handler) {
                // Counts each call, even one with a foreign handler, but empties the slot only for
                // the handler it holds, as a real owner check would.
                ++unregistrations;
                if (decoder == handler) decoder.reset();
            }));
        if (!result || !result->has_value()) return std::nullopt;
        return **result;
    }

    void feed(const Bytes& packet) const {
        ASSERT_TRUE(decoder);
        (*decoder)(packet);
    }

    bool settledIn(const GameStreamAudioAdapter& adapter, Phase phase) {
        // The phase alone is not enough: a reply still in held could change the adapter after the
        // check.
        return waitUntil([&] { return adapter.state().phase == phase && player.held.empty(); });
    }

    testing::FakeClock clock;
    // The player is built from the host's messenger, so the host must be declared before it and is
    // destroyed after it.
    engine::EngineHost host{engine::EngineProject()};
    ScriptedAudioPlayer player{host.hostMessenger()};
    GsAudioPacketHandler decoder;
    int unregistrations = 0;
    int playbackStarts = 0;
    std::vector<GameStreamAudioAdapterState> states;
};

TEST_F(GameStreamAudioAdapterTest, WhileASubmitIsOutstandingTheNewestPacketWaitsAndOlderOnesAreDropped) {
    const auto adapter = makeAdapter();
    ASSERT_EQ(initialize(*adapter), true);
    EXPECT_EQ(player.calls, std::vector<std::string>{"initialize"});
    EXPECT_EQ(states, (std::vector<GameStreamAudioAdapterState>{{Phase::initializing}, {Phase::ready}}));

    // With submit held, packet 1 goes out and stays unanswered, packet 2 takes the single waiting
    // place and packet 3 replaces it. That gives one drop and one held call.
    player.holding.insert("submit");
    feed({1});
    feed({2});
    feed({3});
    ASSERT_TRUE(waitUntil([&] { return player.held.size() == 1; }));
    EXPECT_EQ(adapter->droppedPackets(), 1) << "packet 2 gave way to packet 3";
    // Set before the release so that the replies to packets 1 and 3 both carry the flag: 1 local
    // drop + 2 reported drops = 3.
    player.answers.insert_or_assign("submit", MethodResult::success(counters(true)));
    player.release("submit");
    ASSERT_TRUE(waitUntil([&] { return adapter->submittedPackets() == 2; }));
    EXPECT_EQ(player.submitted, (std::vector<Bytes>{{1}, {3}}));
    EXPECT_EQ(adapter->droppedPackets(), 3) << "plus one for each reply that dropped older audio";
    // Two packets were played but the callback ran once, so it marks the start of playback and not
    // each submit.
    EXPECT_EQ(playbackStarts, 1);

    waitWithin(adapter->dispose());
    EXPECT_EQ(adapter->state().phase, Phase::disposed);
    EXPECT_EQ(player.count("dispose"), 1u);
    EXPECT_EQ(unregistrations, 1);
    EXPECT_FALSE(decoder);
    waitWithin(adapter->dispose());
    EXPECT_EQ(player.count("dispose"), 1u) << "disposal runs once";
}

TEST_F(GameStreamAudioAdapterTest, AnEmptyOrOversizedPacketFailsTheAdapterAndReleasesThePlayer) {
    // 16,384 bytes is the largest accepted packet, which the loop submits first; the cases are the
    // empty packet and the first size above the limit.
    const struct {
        const char* name;
        std::size_t size;
    } cases[] = {{"empty", 0}, {"16385 bytes", 16'385}};
    for (const auto& c : cases) {
        player.calls.clear();
        player.submitted.clear();
        const auto adapter = makeAdapter();
        ASSERT_EQ(initialize(*adapter), true) << c.name;
        // Failing clears the decoder slot, so a copy is needed to send a late packet through the
        // old handler afterwards.
        const auto registered = decoder;
        feed(Bytes(16'384, 0xAB));
        ASSERT_TRUE(waitUntil([&] { return adapter->submittedPackets() == 1; })) << c.name;
        EXPECT_EQ(player.submitted.back().size(), 16'384u) << c.name;
        feed(Bytes(c.size, 0xAB));
        ASSERT_TRUE(settledIn(*adapter, Phase::failed)) << c.name;
        ASSERT_TRUE(waitUntil([&] { return player.count("dispose") == 1; })) << c.name;
        EXPECT_EQ(adapter->state().error, QStringLiteral("Received an invalid GameStream Opus packet")) << c.name;
        // The refused packet counts as dropped and is not submitted; the late one below must not
        // reach the player either.
        EXPECT_EQ(adapter->droppedPackets(), 1) << c.name;
        EXPECT_FALSE(decoder) << c.name;
        (*registered)(Bytes{1});
        EXPECT_EQ(player.count("submit"), 1u) << c.name << ": a failed adapter takes nothing";
    }
}

TEST_F(GameStreamAudioAdapterTest, InitializeBelievesOnlyTheFormatItAskedFor) {
    // Where the player answered with success, even with unusable data, it has started and must be
    // released, hence one dispose. After a refusal nothing was started, hence none. The first case
    // keeps 3840 = 4 x 960 consistent, so only the differing format can be the reason.
    const struct {
        const char* name;
        MethodResult reply;
        const char* error;
        std::size_t disposals;
    } cases[] = {
        {"four queued packets", MethodResult::success(initialized(4, 3840)),
         "macOS audio backend initialized an incompatible Opus format", 1},
        {"no map", MethodResult::success(Value(std::int64_t{48'000})), "macOS audio backend returned invalid metadata",
         1},
        {"no output buffer", MethodResult::success(initialized(3, 0)),
         "macOS audio backend returned an invalid output buffer", 1},
        {"a refusal", failure("audio_output_unavailable", "AVAudioEngine could not start: no device"),
         "AVAudioEngine could not start: no device", 0},
    };
    for (const auto& c : cases) {
        player.calls.clear();
        player.answers.insert_or_assign("initialize", c.reply);
        const auto adapter = makeAdapter();
        EXPECT_EQ(initialize(*adapter), false) << c.name;
        ASSERT_TRUE(waitUntil([&] { return adapter->state().phase == Phase::failed; })) << c.name;
        EXPECT_EQ(adapter->state().error, QString::fromUtf8(c.error)) << c.name;
        // Read without waiting, so the dispose call has to reach the player before the failed
        // phase becomes visible.
        EXPECT_EQ(player.count("dispose"), c.disposals) << c.name;
        EXPECT_FALSE(decoder) << c.name << ": nothing was registered";
    }
}

TEST_F(GameStreamAudioAdapterTest, SubmitRepliesAreCheckedAndARefusalFailsTheAdapter) {
    // Copies the healthy reply except for one key, so that the missing entry is the sole defect in
    // it.
    auto without = [](const char* key) {
        ValueMap kept;
        for (const auto& [name, value] : counters()) {
            if (*name.asString() != key) kept.set(name, value);
        }
        return MethodResult::success(std::move(kept));
    };
    // Replaces one value and leaves the rest healthy, which ties the expected message to that key.
    auto with = [](const char* key, Value value) {
        auto changed = counters();
        changed.set(key, std::move(value));
        return MethodResult::success(std::move(changed));
    };
    const struct {
        const char* name;
        MethodResult reply;
        const char* error;
    } cases[] = {
        {"no map", MethodResult::success(), "macOS audio backend returned invalid telemetry"},
        {"no drop flag", without("droppedOlderPacket"), "macOS audio backend returned invalid queue telemetry"},
        {"negative queue", with("queuedPackets", -1), "macOS audio backend returned invalid queuedPackets telemetry"},
        {"resyncs as text", with("outputResyncs", "0"), "macOS audio backend returned invalid outputResyncs telemetry"},
        {"a refusal", failure("audio_disposed", "Audio backend was disposed before decoding the packet"),
         "Audio backend was disposed before decoding the packet"},
    };
    for (const auto& c : cases) {
        player.calls.clear();
        player.answers.insert_or_assign("submit", c.reply);
        const auto adapter = makeAdapter();
        ASSERT_EQ(initialize(*adapter), true) << c.name;
        feed({1, 2, 3});
        ASSERT_TRUE(settledIn(*adapter, Phase::failed)) << c.name;
        EXPECT_EQ(adapter->state().error, QString::fromUtf8(c.error)) << c.name;
        // The counter is not reset between cases, so zero here means no refused reply so far has
        // started playback.
        EXPECT_EQ(playbackStarts, 0) << c.name;
        ASSERT_TRUE(waitUntil([&] { return player.count("dispose") == 1; })) << c.name;
    }
}

TEST_F(GameStreamAudioAdapterTest, ADisposeDuringInitializeEndsItAndReleasesThePlayerOnce) {
    player.holding.insert("initialize");
    const auto adapter = makeAdapter();
    // Stays empty until the coroutine finishes, which tells "still running" from a finished result
    // of false.
    std::optional<std::expected<bool, GameStreamError>> initializing;
    // Kept as a named lambda because the coroutine uses its captures after suspending; a temporary
    // would be gone by then.
    auto start = [&]() -> QCoro::Task<> {
        initializing = co_await adapter->initialize(
            [](GsAudioPacketHandler) -> std::expected<void, GameStreamError> { return {}; },
            [](const GsAudioPacketHandler&) {});
    };
    // QCoro tasks start eagerly and go on when the returned object is dropped, so initialize is
    // already under way on the next line.
    start();
    ASSERT_TRUE(waitUntil([&] { return player.held.size() == 1; }));
    // On a timeout value_or(true) supplies an expected that holds a value, so a hanging call fails
    // the check instead of passing as an error.
    EXPECT_FALSE(waitWithin(adapter->initialize({}, {})).value_or(true).has_value()) << "a second initialize fails";
    waitWithin(adapter->dispose());
    // The player's success reply arrives only after disposal. The adapter must then end the
    // initialize with false, stay disposed and still send exactly one dispose.
    player.release("initialize");
    ASSERT_TRUE(waitUntil([&] { return initializing.has_value() && player.count("dispose") == 1; }));
    EXPECT_EQ(*initializing, false);
    EXPECT_EQ(adapter->state().phase, Phase::disposed);
    EXPECT_EQ(states.back(), GameStreamAudioAdapterState{Phase::disposed});
}

TEST_F(GameStreamAudioAdapterTest, ADecoderThatCannotBeRegisteredFailsInitialization) {
    const auto adapter = makeAdapter();
    const auto result = waitWithin(adapter->initialize(
        [](GsAudioPacketHandler) -> std::expected<void, GameStreamError> {
            return std::unexpected(
                GameStreamError::state(QStringLiteral("Audio decoder cannot change during a session")));
        },
        [this](const GsAudioPacketHandler&) { ++unregistrations; }));
    // The registration error is not passed on as the expected's error: the call yields false and
    // the text is found in the adapter's state.
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ(**result, false);
    EXPECT_EQ(adapter->state().error, QStringLiteral("Audio decoder cannot change during a session"));
    ASSERT_TRUE(waitUntil([&] { return player.count("dispose") == 1; }));
}

}  // namespace
}  // namespace lumaris::app
