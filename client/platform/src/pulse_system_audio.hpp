#pragma once

#include <chrono>

#include "system_audio.hpp"

namespace lumaris::platform {

// What the default output plays, read from its monitor source through the PulseAudio server the
// environment names (a PipeWire server that speaks the protocol does too). The server is never
// started on demand; every wait for it is bounded by `limit`.
class PulseSystemAudio final : public SystemAudio {
public:
    explicit PulseSystemAudio(std::chrono::milliseconds limit = std::chrono::seconds(2)) : limit_(limit) {}

    std::optional<std::string> unavailable_reason() override;
    std::expected<std::unique_ptr<SystemAudioCapture>, std::string> start(std::uint32_t sample_rate,
                                                                          std::uint32_t channels, Sink sink) override;

private:
    std::chrono::milliseconds limit_;
};

}  // namespace lumaris::platform
