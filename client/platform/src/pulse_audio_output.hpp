#pragma once

#include <chrono>

#include "audio_output.hpp"

namespace lumaris::platform {

// Plays through the default output of the PulseAudio server the environment names (never
// started on demand). Each player's engine is a connection of its own with one playback stream;
// every wait for the server is bounded by `limit`.
class PulseAudioOutput final : public AudioOutput {
public:
    explicit PulseAudioOutput(std::chrono::milliseconds limit = std::chrono::seconds(2)) : limit_(limit) {}

    std::string description() const override { return "PulseAudio"; }
    std::unique_ptr<AudioPlayer> make_player(std::uint32_t sample_rate, std::uint32_t channels) override;

private:
    std::chrono::milliseconds limit_;
};

}  // namespace lumaris::platform
