#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media_sample.hpp"

namespace lumaris::platform {

// One running capture of what the system plays; it stops when destroyed, and no block reaches
// its sink after that.
class SystemAudioCapture {
public:
    virtual ~SystemAudioCapture() = default;
};

// The block by which a capture tells that it broke: one frame whose buffers cannot be read.
inline AudioSample unreadable_audio_sample(AudioFormat format) {
    AudioSample sample;
    sample.format = format;
    sample.frame_count = 1;
    sample.buffers.assign(format.non_interleaved ? format.channels : 1, {});
    sample.fill_status = -1;
    return sample;
}

// Captures what the system plays, for screen-capture streams that capture audio.
class SystemAudio {
public:
    // Takes each captured block, on a thread of the capture; a block that cannot be read (a fill
    // status other than ok) tells that the capture broke and nothing more will come.
    using Sink = std::function<void(AudioSample)>;

    virtual ~SystemAudio() = default;

    // Why system audio cannot be captured now; empty when it can.
    virtual std::optional<std::string> unavailable_reason() = 0;
    // Delivers linear PCM of `sample_rate` and `channels` to `sink` until the capture goes.
    virtual std::expected<std::unique_ptr<SystemAudioCapture>, std::string> start(std::uint32_t sample_rate,
                                                                                  std::uint32_t channels,
                                                                                  Sink sink) = 0;
};

}  // namespace lumaris::platform
