#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace lumaris::webrtc {

class TrackSourceConsumers;

// Where the local sound of an audio track is delivered: interleaved 16-bit stereo samples at
// 48 kHz, from any thread.
class AudioTrackSource {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;

    AudioTrackSource();
    ~AudioTrackSource();
    AudioTrackSource(const AudioTrackSource&) = delete;
    AudioTrackSource& operator=(const AudioTrackSource&) = delete;

    // A span whose length is not a whole number of frames is cut to whole frames.
    void pushSamples(std::span<const std::int16_t> interleaved);

    TrackSourceConsumers& consumers() { return *consumers_; }

private:
    struct CapsCache;

    std::unique_ptr<TrackSourceConsumers> consumers_;
    std::unique_ptr<CapsCache> caps_;
};

}  // namespace lumaris::webrtc
