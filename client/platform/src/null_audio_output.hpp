#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "audio_output.hpp"
#include "timer_source.hpp"

namespace lumaris::platform {

// An output that plays nothing and counts what it played: each buffer is played back, in order,
// once its duration has passed on `timers` after the one before it ended. With timers that never
// fire, nothing ever drains.
class NullAudioOutput final : public AudioOutput {
public:
    explicit NullAudioOutput(std::shared_ptr<TimerSource> timers, std::string reason = {})
        : timers_(std::move(timers)), reason_(std::move(reason)) {}

    std::string description() const override;
    std::unique_ptr<AudioPlayer> make_player(std::uint32_t sample_rate, std::uint32_t channels) override;

    // Frames and buffers that every player of this output played back to their end.
    std::uint64_t played_frames() const { return counters_->frames.load(); }
    std::uint64_t played_buffers() const { return counters_->buffers.load(); }

    struct Counters {
        std::atomic<std::uint64_t> frames{0};
        std::atomic<std::uint64_t> buffers{0};
    };

private:
    const std::shared_ptr<TimerSource> timers_;
    const std::string reason_;
    const std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

}  // namespace lumaris::platform
