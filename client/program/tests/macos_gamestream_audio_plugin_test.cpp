/*
 * Drives the audio plugin through its method channel and checks its replies and counters. A
 * request goes out through call(), which waits for the reply, or through send(), which files it in
 * a slot for later. The plugin starts the player and decodes packets on its audio queue, and the
 * answer comes back to the main loop. Time stands still unless a test advances the timers, so what
 * is queued or played at each step is exact. Tests hold one stage still, by closing the gate or
 * suspending the audio queue, to place another call at a known point.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "await_task.hpp"
#include "engine/engine_host.hpp"
#include "engine/method_channel.hpp"
#include "macos_gamestream_audio_plugin.hpp"
#include "null_audio_output.hpp"
#include "opus_tone.hpp"
#include "timer_source.hpp"
#include "value_printer.hpp"

namespace lumaris::program {
namespace {

using namespace std::chrono_literals;
using engine::MethodResult;
using engine::Value;
using engine::ValueMap;

// Expected errors are built from the plugin's own audio_errors functions, so a test names the case
// and does not repeat its code and message.
MethodResult errorReply(const GameStreamAudioError& error) {
    return MethodResult::error({error.code, error.message, {}});
}

// The parameters are Values, not integers, so that a case can put text or a double where a number
// belongs, as "48000" and 48'000.0 do below.
Value format(Value sampleRate, Value channels, Value frameSamples, Value maxQueuedPackets) {
    return ValueMap{{"sampleRate", std::move(sampleRate)},
                    {"channels", std::move(channels)},
                    {"frameSamples", std::move(frameSamples)},
                    {"maxQueuedPackets", std::move(maxQueuedPackets)}};
}

// An empty vector still makes a "data" entry, only with no bytes in it. That is a different case
// from arguments without "data", and both are tested.
Value packet(std::vector<std::uint8_t> bytes) {
    return ValueMap{{"data", engine::ByteList(std::move(bytes))}};
}

// The null output behind a gate: a player's engine starts only while the gate is open, as with an
// audio server that takes its time to answer, and fails when it had to give up waiting.
class GatedAudioOutput final : public platform::AudioOutput {
public:
    // The inner output is shared with the fixture, which goes on reading its count of played
    // buffers from behind the gate.
    explicit GatedAudioOutput(std::shared_ptr<platform::AudioOutput> inner) : inner_(std::move(inner)) {}

    std::string description() const override { return inner_->description(); }
    std::unique_ptr<platform::AudioPlayer> make_player(std::uint32_t sampleRate, std::uint32_t channels) override;

    // Opening wakes a start that waits in pass(). Closing holds back later starts only; a player
    // that has already passed is not touched.
    void setOpen(bool open) {
        const std::scoped_lock lock(mutex_);
        open_ = open;
        changed_.notify_all();
    }
    // Whether a start waits at the gate now.
    bool waiting() const {
        // Called from the test's thread while pass() runs on the thread that starts the player,
        // hence the lock and the mutable mutex.
        const std::scoped_lock lock(mutex_);
        return waiting_;
    }
    bool pass() {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        // The predicate is tested before any waiting, so an open gate lets the start through
        // without releasing the lock, and waiting() cannot report true for it. A closed gate
        // releases the lock while it waits, so setOpen() and waiting() can run meanwhile. The
        // result is false only if the gate is still closed after 5 seconds.
        const bool passed = changed_.wait_for(lock, 5s, [this] { return open_; });
        waiting_ = false;
        return passed;
    }

private:
    const std::shared_ptr<platform::AudioOutput> inner_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Open from the start, so tests that never touch the gate initialize without delay.
    bool open_ = true;
    bool waiting_ = false;
};

// Hands each call on to the inner player; only start_engine() does something first, which is to
// pass the gate.
class GatedPlayer final : public platform::AudioPlayer {
public:
    GatedPlayer(std::unique_ptr<platform::AudioPlayer> inner, GatedAudioOutput& gate)
        : inner_(std::move(inner)), gate_(gate) {}

    std::expected<void, std::string> start_engine() override {
        // The test opens the gate from the main thread. If the plugin started the player on that
        // same thread, nobody could open it, and this error ends the wait instead of hanging the
        // test.
        if (!gate_.pass()) return std::unexpected("the audio server was waited for on the main thread");
        return inner_->start_engine();
    }
    bool engine_running() const override { return inner_->engine_running(); }
    void stop_engine() override { inner_->stop_engine(); }
    std::expected<void, std::string> play() override { return inner_->play(); }
    bool playing() const override { return inner_->playing(); }
    std::expected<void, std::string> stop_and_reset() override { return inner_->stop_and_reset(); }
    std::expected<void, std::string> schedule(platform::PcmBuffer buffer, Completion completion) override {
        return inner_->schedule(std::move(buffer), std::move(completion));
    }

private:
    const std::unique_ptr<platform::AudioPlayer> inner_;
    // A plain reference, so the gate must outlive the players it makes. The fixture keeps it alive
    // until after TearDown has let go of the plugin.
    GatedAudioOutput& gate_;
};

// Defined down here because it constructs a GatedPlayer, which has to be a complete type by then.
std::unique_ptr<platform::AudioPlayer> GatedAudioOutput::make_player(std::uint32_t sampleRate, std::uint32_t channels) {
    return std::make_unique<GatedPlayer>(inner_->make_player(sampleRate, channels), *this);
}

// The audio plugin on the null output, whose playback moves only when the test advances its
// timers, and App's side of the channel.
class MacOSGameStreamAudioPluginTest : public ::testing::Test {
protected:
    // Waits for the dispose reply before letting go of the plugin, so no player is left running.
    // Tests that have already disposed can end here too, since a repeated dispose succeeds.
    void TearDown() override {
        call("dispose");
        plugin.reset();
    }

    MethodResult call(std::string method, Value arguments = {}) {
        // If no reply comes, the check below records the failure and notImplemented takes its
        // place, so callers have a result to compare in either case.
        auto result = app::testing::waitWithin(channel.invoke(std::move(method), std::move(arguments)));
        EXPECT_TRUE(result.has_value()) << "no reply";
        return result ? std::move(*result) : MethodResult::notImplemented();
    }

    // Sends the call; its reply lands in `replies` under the returned slot.
    std::size_t send(std::string method, Value arguments) {
        // The size before the new entry is added is the entry's index: the first call gets slot 0,
        // the next slot 1. The entry stays empty until the reply comes, which is how tests tell an
        // unanswered call from an answered one.
        const auto slot = replies.size();
        replies.emplace_back();
        channel.invokeMethod(std::move(method), std::move(arguments),
                             [this, slot](MethodResult result) { replies[slot] = std::move(result); });
        return slot;
    }

    // At 48,000 samples a second, a packet of 960 samples lasts 20 ms. Tests that advance the
    // timers count on that length.
    bool initialize(int maxQueuedPackets) {
        return call("initialize", format(48'000, 2, 960, maxQueuedPackets)).isSuccess();
    }

    // The counters of a submit that succeeded; null otherwise.
    Value submitted() {
        const auto reply = call("submit", packet(tone.next()));
        EXPECT_TRUE(reply.isSuccess()) << ::testing::PrintToString(reply);
        return reply.isSuccess() ? reply.value() : Value();
    }

    // Looks the queue up on each use, since a new initialize may come with a new one. front()
    // needs a live queue with this label, so call it only while the plugin is initialized.
    std::shared_ptr<platform::SerialQueue> audioQueue() const {
        return dispatch->live_queues(MacOSGameStreamAudioPlugin::kAudioQueueLabel).front();
    }

    // The order of these members matters: each is built from those above it, from the clock
    // through timers, output and gate to the plugin. Destruction runs the other way, so the
    // channel goes before the host whose messenger it uses.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualTimerSource> timers = std::make_shared<platform::ManualTimerSource>(clock);
    std::shared_ptr<platform::NullAudioOutput> output = std::make_shared<platform::NullAudioOutput>(timers);
    std::shared_ptr<GatedAudioOutput> gate = std::make_shared<GatedAudioOutput>(output);
    std::shared_ptr<platform::Dispatch> dispatch = std::make_shared<platform::Dispatch>(timers);
    engine::EngineHost host{engine::EngineProject()};
    // The plugin is given the gate, not the null output behind it, so no player can start without
    // passing the gate.
    std::shared_ptr<MacOSGameStreamAudioPlugin> plugin = MacOSGameStreamAudioPlugin::registerWith(
        host.pluginRegistry().registrarForPlugin("MacOSGameStreamAudioPlugin"),
        {.output = gate, .dispatch = dispatch, .postToMain = qtMainThreadPost()});
    engine::MethodChannel channel{"lumaris_remote/gamestream_audio", host.appMessenger()};
    std::deque<std::optional<MethodResult>> replies;
    ::lumaris::testing::OpusTone tone;
};

TEST_F(MacOSGameStreamAudioPluginTest, InitializeTakesOnly48kHzStereoOpusWithABoundOfOneToEight) {
    const struct {
        const char* name;
        Value arguments;
        // Empty where initialize must be refused. Otherwise it is the packet bound times 960
        // frames: 1 gives 960, 3 gives 2880 and 8 gives 7680.
        std::optional<std::int64_t> outputBufferFrames;
    } cases[] = {
        {"44.1 kHz", format(44'100, 2, 960, 3), std::nullopt},
        {"mono", format(48'000, 1, 960, 3), std::nullopt},
        {"480-sample packets", format(48'000, 2, 480, 3), std::nullopt},
        {"no queue", format(48'000, 2, 960, 0), std::nullopt},
        {"nine queued packets", format(48'000, 2, 960, 9), std::nullopt},
        {"rate as text", format("48000", 2, 960, 3), std::nullopt},
        {"no bound", ValueMap{{"sampleRate", 48'000}, {"channels", 2}, {"frameSamples", 960}}, std::nullopt},
        {"no arguments", Value(), std::nullopt},
        {"one queued packet", format(48'000, 2, 960, 1), 960},
        {"eight queued packets", format(48'000, 2, 960, 8), 7680},
        {"numbers as doubles", format(48'000.0, 2.0, 960.0, std::int64_t{3}), 2880},
    };
    // A refused row leaves no player behind and needs no dispose. An accepted row has to dispose,
    // or the next one would be answered alreadyInitialized.
    for (const auto& c : cases) {
        const auto reply = call("initialize", c.arguments);
        if (!c.outputBufferFrames) {
            EXPECT_EQ(reply, errorReply(audio_errors::unsupportedFormat())) << c.name;
            continue;
        }
        ASSERT_TRUE(reply.isSuccess()) << c.name << ": " << ::testing::PrintToString(reply);
        const auto& map = reply.value();
        EXPECT_EQ(map.get("sampleRate").asInt64(), 48'000) << c.name;
        EXPECT_EQ(map.get("channels").asInt64(), 2) << c.name;
        EXPECT_EQ(map.get("frameSamples").asInt64(), 960) << c.name;
        // Works the bound back out of the expected frames, for example 7680 / 960 = 8.
        EXPECT_EQ(map.get("maxQueuedPackets").asInt64(), *c.outputBufferFrames / 960) << c.name;
        EXPECT_EQ(map.get("outputBufferFrames").asInt64(), c.outputBufferFrames) << c.name;
        EXPECT_EQ(call("dispose"), MethodResult::success()) << c.name;
    }
    EXPECT_EQ(call("configure"), MethodResult::notImplemented());
}

TEST_F(MacOSGameStreamAudioPluginTest, ASecondInitializeIsRefusedUntilDispose) {
    EXPECT_EQ(call("dispose"), MethodResult::success()) << "dispose before initialize";
    EXPECT_EQ(call("submit", packet(tone.next())), errorReply(audio_errors::notInitialized()));
    ASSERT_TRUE(initialize(3));
    EXPECT_EQ(call("initialize", format(48'000, 2, 960, 3)), errorReply(audio_errors::alreadyInitialized()));
    EXPECT_TRUE(call("submit", packet(tone.next())).isSuccess()) << "the first player stays";
    EXPECT_EQ(call("dispose"), MethodResult::success());
    EXPECT_EQ(call("dispose"), MethodResult::success());
    EXPECT_EQ(call("submit", packet(tone.next())), errorReply(audio_errors::notInitialized()));
    ASSERT_TRUE(initialize(3));
    // The first player still held a packet when it was disposed; had its queue carried over, this
    // would read 2.
    EXPECT_EQ(submitted().get("queuedPackets"), Value(std::int64_t{1})) << "a new player starts its counters at 0";
}

// The audio server is waited for on the audio queue: the main loop, which handles the call, stays
// free to do what the player waits for (here, opening the gate).
TEST_F(MacOSGameStreamAudioPluginTest, StartingThePlayerLeavesTheMainLoopFree) {
    // Has to come before initialize, which would otherwise run straight through the open gate.
    gate->setOpen(false);
    const auto started = send("initialize", format(48'000, 2, 960, 3));
    // The second condition ends the wait early if initialize is answered without reaching the
    // gate, so the test fails at the checks below and not by timeout.
    ASSERT_TRUE(app::testing::waitUntil([&] { return gate->waiting() || replies[started]; }));
    EXPECT_EQ(call("initialize", format(48'000, 2, 960, 3)), errorReply(audio_errors::alreadyInitialized()))
        << "an initialize that is starting the player counts";
    // While the player starts, the plugin is taken for a second initialize but not yet ready for
    // packets.
    EXPECT_EQ(call("submit", packet(tone.next())), errorReply(audio_errors::notInitialized()));
    gate->setOpen(true);
    ASSERT_TRUE(app::testing::waitUntil([&] { return replies[started].has_value(); }));
    ASSERT_TRUE(replies[started]->isSuccess()) << ::testing::PrintToString(*replies[started]);
    // The count is 1, so the packet refused during the start was not kept for later.
    EXPECT_EQ(submitted().get("queuedPackets"), Value(std::int64_t{1}));
}

// A dispose that comes while the player starts is answered once it has started and stopped
// again; nothing plays after it, and the plugin initializes anew.
TEST_F(MacOSGameStreamAudioPluginTest, ADisposeWhileThePlayerStartsStopsItOnceStarted) {
    gate->setOpen(false);
    const auto started = send("initialize", format(48'000, 2, 960, 3));
    ASSERT_TRUE(app::testing::waitUntil([&] { return gate->waiting() || replies[started]; }));
    // Sent without waiting: the dispose cannot be answered before the gate opens, and the line
    // that opens it comes next.
    const auto disposed = send("dispose", Value());
    gate->setOpen(true);
    ASSERT_TRUE(app::testing::waitUntil([&] { return replies[started] && replies[disposed]; }));
    // The initialize still reports success, although the dispose was already waiting behind it.
    EXPECT_TRUE(replies[started]->isSuccess());
    EXPECT_EQ(*replies[disposed], MethodResult::success());
    EXPECT_EQ(call("submit", packet(tone.next())), errorReply(audio_errors::notInitialized()));
    ASSERT_TRUE(initialize(3));
    EXPECT_EQ(submitted().get("queuedPackets"), Value(std::int64_t{1}));
}

TEST_F(MacOSGameStreamAudioPluginTest, PacketsAreBoundedTo16KiBAndMustDecode) {
    // The largest bound, so the two packets accepted below stay far from a flush that would change
    // the count.
    ASSERT_TRUE(initialize(8));
    const auto largest = tone.padded(16'384);
    ASSERT_EQ(largest.size(), 16'384u);
    EXPECT_TRUE(call("submit", packet(largest)).isSuccess()) << "a 16384-byte packet plays";
    // One byte past 16 × 1024 = 16,384. The answer is invalidPacket and not decodeFailed, so the
    // size decides before the decoder does.
    EXPECT_EQ(call("submit", packet(std::vector<std::uint8_t>(16'385, 0xFC))),
              errorReply(audio_errors::invalidPacket()));
    EXPECT_EQ(call("submit", packet({})), errorReply(audio_errors::invalidPacket()));
    EXPECT_EQ(call("submit", ValueMap{{"data", "not bytes"}}), errorReply(audio_errors::invalidPacket()));
    EXPECT_EQ(call("submit", Value()), errorReply(audio_errors::invalidPacket()));
    // Two bytes meet the rules on type and size, so this refusal comes from decoding and carries
    // the decoder's own message.
    EXPECT_EQ(call("submit", packet({0x03, 0x00})), errorReply(audio_errors::decodeFailed("corrupted stream")));
    // Five submits were refused in between. The 2 is made up of the 16,384-byte packet and this
    // one.
    EXPECT_EQ(submitted().get("queuedPackets"), Value(std::int64_t{2})) << "refusals leave the player as it was";
}

TEST_F(MacOSGameStreamAudioPluginTest, WithoutPlaybackTheFourthOfThreeFlushesTheQueueAndCountsIt) {
    ASSERT_TRUE(initialize(3));
    // The timers do not move, so nothing leaves the queue and the count climbs 1, 2, 3 up to the
    // bound.
    for (std::int64_t queued = 1; queued <= 3; ++queued) {
        const auto counters = submitted();
        EXPECT_EQ(counters.get("droppedOlderPacket"), Value(false));
        EXPECT_EQ(counters.get("queuedPackets"), Value(queued));
    }
    // The full queue is emptied and only the new packet stays, so queuedPackets falls from 3 to 1.
    // overflowPackets rises by one for the overflow, not by three for the packets flushed.
    const auto fourth = submitted();
    EXPECT_EQ(fourth, Value(ValueMap{{"droppedOlderPacket", true},
                                     {"overflowPackets", std::int64_t{1}},
                                     {"queuedPackets", std::int64_t{1}},
                                     {"playedPackets", std::int64_t{0}},
                                     {"outputResyncs", std::int64_t{1}}}));

    // The flushed packets' completions count nothing; the one left plays and is counted.
    timers->advance(20ms);
    // The 20 ms above is the length of one packet, 960 / 48,000 of a second. Draining lets the
    // audio queue finish its work on the completion before the counters are read.
    audioQueue()->drain();
    EXPECT_EQ(output->played_buffers(), 1u);
    // The played packet has left the queue, so the new one is again the only one in it. The
    // overflow and resync counts keep their values from the flush.
    EXPECT_EQ(submitted(), Value(ValueMap{{"droppedOlderPacket", false},
                                          {"overflowPackets", std::int64_t{1}},
                                          {"queuedPackets", std::int64_t{1}},
                                          {"playedPackets", std::int64_t{1}},
                                          {"outputResyncs", std::int64_t{1}}}));
}

TEST_F(MacOSGameStreamAudioPluginTest, APacketDecodedAfterDisposeIsAnsweredDisposed) {
    ASSERT_TRUE(initialize(3));
    // Nothing can be decoded while the queue is suspended, which makes it certain that the dispose
    // begins before the packet's turn comes.
    audioQueue()->suspend();
    // This call and the next are sent without waiting, since their replies depend on the queue
    // resumed below.
    const auto submit = send("submit", packet(tone.next()));
    const auto dispose = send("dispose", Value());
    // Calls are handled in order: once this one is refused, the dispose has begun.
    EXPECT_EQ(call("submit", packet(tone.next())), errorReply(audio_errors::notInitialized()));
    audioQueue()->resume();
    ASSERT_TRUE(app::testing::waitUntil([&] { return replies[submit] && replies[dispose]; }));
    EXPECT_EQ(*replies[submit], errorReply(audio_errors::disposed()));
    EXPECT_EQ(*replies[dispose], MethodResult::success());
    EXPECT_EQ(output->played_buffers(), 0u);

    ASSERT_TRUE(initialize(3)) << "a disposed plugin initializes again";
    // One second is 50 packet lengths, time enough for a completion left over from the disposed
    // player to come due while the new one runs.
    timers->advance(1s);
    audioQueue()->drain();
    EXPECT_EQ(submitted().get("playedPackets"), Value(std::int64_t{0}))
        << "a completion of the old generation counts nothing";
}

}  // namespace
}  // namespace lumaris::program
