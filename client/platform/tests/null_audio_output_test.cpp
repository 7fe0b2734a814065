/*
 * Plays buffers to a null output under a manually driven clock, so playing time passes only
 * through timers->advance(). Players need a running engine before play(), and a buffer's
 * completion fires when its time is up or when it is dropped. The played totals include just the
 * buffers that ran to their end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "null_audio_output.hpp"

namespace lumaris::platform {
namespace {

using namespace std::chrono_literals;

// At 48 kHz, 960 frames last 20 ms and 480 last 10 ms. The vector holds two zero samples per
// frame, one for each channel.
PcmBuffer packet(std::uint32_t frames = 960) {
    return {.sample_rate = 48'000, .channels = 2, .frame_count = frames, .samples = std::vector<float>(frames * 2)};
}

class NullAudioOutputTest : public ::testing::Test {
protected:
    AudioPlayer::Completion counting() {
        return [this] { ++completions; };
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Shares the fixture's clock, so advancing the timers is what moves time for the output.
    std::shared_ptr<ManualTimerSource> timers = std::make_shared<ManualTimerSource>(clock);
    NullAudioOutput output{timers, "no PulseAudio server"};
    std::atomic<int> completions = 0;
};

TEST_F(NullAudioOutputTest, PlaysBuffersInRealTimeOnceStartedAndCountsTheirFrames) {
    EXPECT_EQ(output.description(), "null audio output (no PulseAudio server)");
    const auto player = output.make_player(48'000, 2);
    EXPECT_FALSE(player->play()) << "the engine is not running";
    ASSERT_TRUE(player->start_engine());
    ASSERT_TRUE(player->schedule(packet(), counting()));
    ASSERT_TRUE(player->schedule(packet(480), counting()));
    timers->advance(100ms);
    EXPECT_EQ(completions, 0) << "nothing plays before play()";

    ASSERT_TRUE(player->play());
    EXPECT_TRUE(player->playing());
    // Stops 1 ms short of the first buffer's 20 ms to show that it does not complete early.
    timers->advance(19ms);
    EXPECT_EQ(completions, 0);
    timers->advance(1ms);
    EXPECT_EQ(completions, 1);
    // The second buffer starts where the first ended, so its 10 ms are over at 30 ms, with 960 +
    // 480 = 1440 frames played.
    timers->advance(10ms);
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(output.played_frames(), 1440u);
    EXPECT_EQ(output.played_buffers(), 2u);
}

TEST_F(NullAudioOutputTest, AResetDropsWhatIsScheduledWithoutCountingIt) {
    const auto player = output.make_player(48'000, 2);
    ASSERT_TRUE(player->start_engine());
    ASSERT_TRUE(player->play());
    for (int index = 0; index < 3; ++index) ASSERT_TRUE(player->schedule(packet(), counting()));
    timers->advance(20ms);
    EXPECT_EQ(completions, 1);

    ASSERT_TRUE(player->stop_and_reset());
    EXPECT_EQ(completions, 3) << "dropped buffers complete at once";
    EXPECT_FALSE(player->playing());
    timers->advance(100ms);
    EXPECT_EQ(output.played_frames(), 960u) << "the timer of a dropped buffer counts nothing";

    // The reset left the engine running, so scheduling and playing work again without another
    // start_engine().
    ASSERT_TRUE(player->schedule(packet(), counting()));
    ASSERT_TRUE(player->play());
    timers->advance(20ms);
    EXPECT_EQ(output.played_frames(), 1920u);

    ASSERT_TRUE(player->schedule(packet(), counting()));
    player->stop_engine();
    // One played, two dropped by the reset, one played after it and one dropped by stopping the
    // engine make 5.
    EXPECT_EQ(completions, 5);
    EXPECT_FALSE(player->engine_running());
}

TEST_F(NullAudioOutputTest, APlayerThatGoesCompletesWhatItHeld) {
    auto player = output.make_player(48'000, 2);
    ASSERT_TRUE(player->start_engine());
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(player->schedule(packet(), counting()));
    // Releasing the player completes its pending buffer at once, and the timer that was due for it
    // later adds no frames.
    player.reset();
    EXPECT_EQ(completions, 1);
    timers->advance(1s);
    EXPECT_EQ(output.played_frames(), 0u);
}

}  // namespace
}  // namespace lumaris::platform
