#pragma once

#include <functional>
#include <future>
#include <memory>

#include "audio_output.hpp"

namespace lumaris::platform {

// An output chosen on a thread of its own, so that whoever makes it need not wait while the
// audio server is asked whether it answers (choose_audio_output waits for it up to its limit).
// Each call waits for the choice, then is served by the chosen output. Destroying it waits for a
// choice still being made.
class DeferredAudioOutput final : public AudioOutput {
public:
    using Choose = std::function<std::shared_ptr<AudioOutput>()>;

    // `chosen` is told the output once it is chosen, on the choosing thread.
    explicit DeferredAudioOutput(Choose choose, std::function<void(const AudioOutput&)> chosen = {});

    std::string description() const override { return output().description(); }
    std::unique_ptr<AudioPlayer> make_player(std::uint32_t sample_rate, std::uint32_t channels) override {
        return output().make_player(sample_rate, channels);
    }

private:
    AudioOutput& output() const { return *choice_.get(); }

    std::shared_future<std::shared_ptr<AudioOutput>> choice_;
};

}  // namespace lumaris::platform
