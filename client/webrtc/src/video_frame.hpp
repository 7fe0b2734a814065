#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace lumaris::webrtc {

// One decoded I420 picture of a remote video track. It holds the decoder's buffer mapped
// for reading, without a copy, for as long as the frame lives.
class VideoFrame {
public:
    struct Mapping;

    explicit VideoFrame(std::unique_ptr<Mapping> mapping);
    ~VideoFrame();
    VideoFrame(const VideoFrame&) = delete;
    VideoFrame& operator=(const VideoFrame&) = delete;

    int width() const;
    int height() const;
    // Planes 0 (Y), 1 (U) and 2 (V).
    std::span<const std::byte> plane(int index) const;
    int stride(int index) const;
    // Position in the stream's running time.
    std::chrono::nanoseconds timestamp() const;

private:
    std::unique_ptr<Mapping> mapping_;
};

// Receives the decoded frames of a remote video track, on a GStreamer streaming thread:
// an implementation only keeps the frame or hands it on.
class VideoSink {
public:
    virtual ~VideoSink() = default;
    virtual void onFrame(std::shared_ptr<const VideoFrame> frame) = 0;
};

// Receives the decoded sound of a remote audio track as interleaved 16-bit samples, on a
// GStreamer streaming thread.
class AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual void onSamples(std::span<const std::int16_t> interleaved, int channels, int sampleRate) = 0;
};

}  // namespace lumaris::webrtc
