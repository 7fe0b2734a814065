#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "pcm_buffer.hpp"
#include "timer_source.hpp"

namespace lumaris::platform {

// An output engine with one player on it, the stand-in for an audio engine and its player node:
// buffers are scheduled in order and played back while the player plays. Any one thread at a time
// may drive it.
class AudioPlayer {
public:
    // Called once per scheduled buffer: on a thread of the player once the buffer has been played
    // back, or on the thread that dropped it (`stop_and_reset`, `stop_engine`, the player's end)
    // after the player has let go of its own locks.
    using Completion = std::function<void()>;

    virtual ~AudioPlayer() = default;

    // Starts the engine; the player stays stopped. Fails with a description.
    virtual std::expected<void, std::string> start_engine() = 0;
    virtual bool engine_running() const = 0;
    // Stops the engine and the player and drops everything scheduled.
    virtual void stop_engine() = 0;

    // Starts playing what is scheduled (and what comes later); needs a running engine.
    virtual std::expected<void, std::string> play() = 0;
    virtual bool playing() const = 0;
    // Stops the player and drops everything scheduled.
    virtual std::expected<void, std::string> stop_and_reset() = 0;
    // Queues one buffer behind the others; `completion` tells when it is done with.
    virtual std::expected<void, std::string> schedule(PcmBuffer buffer, Completion completion) = 0;
};

// Where the process plays audio: one is chosen at start and serves every player made later.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    // Says which output this is and why, for the log.
    virtual std::string description() const = 0;
    // A new engine and player for PCM of `sample_rate` and `channels`, not started.
    virtual std::unique_ptr<AudioPlayer> make_player(std::uint32_t sample_rate, std::uint32_t channels) = 0;
};

// Plays through the PulseAudio server the environment names when one answers within `limit`;
// otherwise into a null output that plays in real time on `timers`.
std::shared_ptr<AudioOutput> choose_audio_output(std::shared_ptr<TimerSource> timers,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace lumaris::platform
