#pragma once

#include "audio_track_source.hpp"
#include "video_track_source.hpp"

#include <atomic>
#include <memory>
#include <thread>

namespace lumaris::webrtc::testing {

// Pushes synthetic I420 frames into a source from a thread of its own, as a capturer does:
// a moving gradient, or pseudo-random noise that no encoder can squeeze below its bitrate.
class FramePump {
public:
    enum class Picture { MovingGradient, Noise };

    FramePump(std::shared_ptr<VideoTrackSource> source, int width, int height, int fps,
              Picture picture = Picture::MovingGradient);
    ~FramePump();

    int framesPushed() const { return pushed_.load(); }

private:
    void run(int width, int height, int fps, Picture picture);

    std::shared_ptr<VideoTrackSource> source_;
    std::atomic<bool> stop_{false};
    std::atomic<int> pushed_{0};
    std::thread thread_;
};

// Pushes a 440 Hz tone in 10 ms pieces.
class TonePump {
public:
    explicit TonePump(std::shared_ptr<AudioTrackSource> source);
    ~TonePump();

private:
    std::shared_ptr<AudioTrackSource> source_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace lumaris::webrtc::testing
