#pragma once

#include "i420_buffer.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace lumaris::webrtc {

class TrackSourceConsumers;

struct TrackSettings {
    int width;
    int height;
    int frameRate;
};

// Where a capturer delivers the frames of a local video track. pushFrame may be called
// from any thread; each frame goes, without a copy, to every sender that carries a track
// of this source.
class VideoTrackSource {
public:
    explicit VideoTrackSource(int frameRate = 30);
    ~VideoTrackSource();
    VideoTrackSource(const VideoTrackSource&) = delete;
    VideoTrackSource& operator=(const VideoTrackSource&) = delete;

    void pushFrame(I420Buffer frame);
    // The size of the latest frame and the nominal frame rate; nothing before the first frame.
    std::optional<TrackSettings> settings() const;

    TrackSourceConsumers& consumers() { return *consumers_; }

private:
    struct CapsCache;

    const int frameRate_;
    std::unique_ptr<TrackSourceConsumers> consumers_;
    mutable std::mutex mutex_;
    std::optional<TrackSettings> settings_;
    std::unique_ptr<CapsCache> caps_;
};

}  // namespace lumaris::webrtc
