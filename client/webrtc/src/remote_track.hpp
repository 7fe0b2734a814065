#pragma once

// A track received from the peer: the receive chain feeds it decoded media and the counters
// that statistics read (webrtcbin reports neither decoded frames nor frame rate). Internal.

#include "gst_ref.hpp"
#include "media_stream_track.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

namespace lumaris::webrtc {

class ReceiveCounters {
public:
    using Clock = std::chrono::steady_clock;

    void frameReceived() { ++framesReceived_; }
    void frameDecoded(Clock::time_point now);
    void setSize(int width, int height) {
        width_ = width;
        height_ = height;
    }

    std::uint64_t framesReceived() const { return framesReceived_.load(); }
    std::uint64_t framesDecoded() const { return framesDecoded_.load(); }
    // Frames decoded during the last second.
    double framesPerSecond(Clock::time_point now);
    int width() const { return width_.load(); }
    int height() const { return height_.load(); }

private:
    void forgetBefore(Clock::time_point limit);

    std::atomic<std::uint64_t> framesReceived_{0};
    std::atomic<std::uint64_t> framesDecoded_{0};
    std::atomic<int> width_{0};
    std::atomic<int> height_{0};
    std::mutex mutex_;
    std::deque<Clock::time_point> recentFrames_;
};

class RemoteTrack : public MediaStreamTrack {
public:
    RemoteTrack(std::string id, MediaKind kind) : MediaStreamTrack(std::move(id), kind, nullptr, nullptr) {}

    bool isRemote() const override { return true; }
    std::optional<TrackSettings> settings() const override;

    ReceiveCounters& counters() { return counters_; }
    // Streaming thread: hands decoded media to the sinks.
    void deliverFrame(const std::shared_ptr<const VideoFrame>& frame) { deliver(frame); }
    void deliverSamples(std::span<const std::int16_t> interleaved, int channels, int sampleRate) {
        deliver(interleaved, channels, sampleRate);
    }
    // The element that mutes the track's sound while it is disabled.
    void setMuteControl(gst::Ref<GstElement> volume);

protected:
    void enabledChanged(bool enabled) override;

private:
    mutable ReceiveCounters counters_;
    std::mutex muteMutex_;
    gst::Ref<GstElement> volume_;
};

}  // namespace lumaris::webrtc
