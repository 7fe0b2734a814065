/*
 * Plays decoded Opus tones through the chosen audio output and listens to the same server's
 * monitor, so that both the completion callbacks and the audible result are checked. Callbacks
 * from the player and the recording meet in one Listener, whose mutex guards the counters and
 * whose condition variable wakes the waiting test. A second test points PULSE_SERVER at a socket
 * that does not exist and expects the fallback output with its reason.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "opus_packet_decoder.hpp"
#include "opus_tone.hpp"
#include "pulse_audio_output.hpp"
#include "pulse_server.hpp"
#include "pulse_system_audio.hpp"
#include "timer_source.hpp"

namespace lumaris::platform {
namespace {

using namespace std::chrono_literals;

// Counts completions and the loudest sample the default output's monitor heard.
struct Listener {
    std::mutex mutex;
    std::condition_variable changed;
    int completions = 0;
    float loudest = 0;
    std::size_t heard = 0;

    // Only the first buffer is read, and its peak is found before the lock is taken. The bytes
    // promise no alignment for float, hence the memcpy; the loop bound leaves out an incomplete
    // float at the end.
    void hear(const AudioSample& sample) {
        if (sample.buffers.empty()) return;
        const auto& bytes = sample.buffers[0];
        float peak = 0;
        for (std::size_t at = 0; at + sizeof(float) <= bytes.size(); at += sizeof(float)) {
            float value = 0;
            std::memcpy(&value, &bytes[at], sizeof(value));
            peak = std::max(peak, std::abs(value));
        }
        const std::scoped_lock lock(mutex);
        heard += bytes.size();
        loudest = std::max(loudest, peak);
        changed.notify_all();
    }

    void complete() {
        const std::scoped_lock lock(mutex);
        ++completions;
        changed.notify_all();
    }

    // `done` runs with the mutex held, so it may read the fields but must not lock. After ten
    // seconds the result is whatever it returns then.
    bool wait(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, done);
    }
};

TEST(PulseAudioOutputTest, DecodedPacketsArePlayedToTheDefaultOutputAndCompleteOnceHeard) {
    // Declared first and so destroyed last: the server outlives the player and the recording. The
    // listener also precedes both, as their callbacks refer to it.
    testing::PulseServer pulse;
    if (!testing::PulseServer::start(pulse)) GTEST_SKIP() << "pulseaudio is needed";
    const auto output = choose_audio_output(std::make_shared<SystemTimerSource>());
    ASSERT_EQ(output->description(), "PulseAudio");

    Listener listener;
    PulseSystemAudio monitor;
    auto recording = monitor.start(48'000, 2, [&](AudioSample sample) { listener.hear(sample); });
    ASSERT_TRUE(recording) << recording.error();

    auto decoder = OpusPacketDecoder::make(opus_identification_header(48'000, 2));
    ASSERT_TRUE(decoder);
    const auto player = output->make_player(48'000, 2);
    ASSERT_TRUE(player->start_engine());
    ASSERT_TRUE(player->engine_running());
    ASSERT_TRUE(player->play());
    ::lumaris::testing::OpusTone tone(1000);
    constexpr int kPackets = 100;
    for (const auto& packet : tone.packets(kPackets)) {
        auto pcm = (*decoder)->decode(packet, 960);
        ASSERT_TRUE(pcm);
        ASSERT_TRUE(player->schedule(std::move(*pcm), [&] { listener.complete(); }));
    }
    EXPECT_TRUE(listener.wait([&] { return listener.completions == kPackets; })) << listener.completions;
    EXPECT_TRUE(listener.wait([&] { return listener.loudest > 0.25f; }))
        << "loudest " << listener.loudest << " of " << listener.heard;

    // What a reset drops completes at once, and the player plays again after it.
    ASSERT_TRUE(player->schedule(*(*decoder)->decode(tone.next(), 960), [&] { listener.complete(); }));
    ASSERT_TRUE(player->stop_and_reset());
    EXPECT_FALSE(player->playing());
    // There is no wait here: the dropped packet's completion must have run by the time
    // stop_and_reset returns. That makes 101, and the packet scheduled next makes 102.
    EXPECT_EQ(listener.completions, kPackets + 1);
    ASSERT_TRUE(player->schedule(*(*decoder)->decode(tone.next(), 960), [&] { listener.complete(); }));
    ASSERT_TRUE(player->play());
    EXPECT_TRUE(listener.wait([&] { return listener.completions == kPackets + 2; }));
    player->stop_engine();
    EXPECT_FALSE(player->engine_running());
}

TEST(PulseAudioOutputTest, WithoutAServerTheNullOutputIsChosenAndSaysWhy) {
    const testing::ScopedVariable nowhere("PULSE_SERVER", "unix:/nonexistent/lumaris/native");
    const auto output = choose_audio_output(std::make_shared<SystemTimerSource>(), 500ms);
    EXPECT_TRUE(output->description().starts_with("null audio output (no PulseAudio server: "))
        << output->description();
}

}  // namespace
}  // namespace lumaris::platform
