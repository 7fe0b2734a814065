#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumaris::webrtc {

// What the engine's encoder operations answer.
namespace video_codec_result {
inline constexpr int kOk = 0;
inline constexpr int kError = -1;
inline constexpr int kUninitialized = -7;
}  // namespace video_codec_result

inline constexpr char kH264CodecName[] = "H264";

struct VideoCodecInfo {
    std::string name;  // "H264", "VP8", ...
};

struct VideoEncoderSettings {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    int startBitrateKbps = 0;
    int maxFramerate = 30;
};

enum class VideoFrameType { Key, Delta };

// A 4:2:0 picture as three planes that somebody else owns; `owner` keeps them alive.
struct I420Planes {
    int width = 0;
    int height = 0;
    std::array<const std::uint8_t*, 3> data{};
    std::array<int, 3> strides{};
    std::shared_ptr<const void> owner;
};

// The picture of a frame on its way to an encoder, in whatever form its source made it.
class EncoderFrameBuffer {
public:
    virtual ~EncoderFrameBuffer() = default;
    // The picture as I420 planes; nothing when it cannot be read as such.
    virtual std::optional<I420Planes> toI420() const = 0;
};

// A buffer that already is I420.
class I420PlanesBuffer final : public EncoderFrameBuffer {
public:
    explicit I420PlanesBuffer(I420Planes planes) : planes_(std::move(planes)) {}
    std::optional<I420Planes> toI420() const override { return planes_; }

private:
    I420Planes planes_;
};

struct EncoderFrame {
    std::shared_ptr<const EncoderFrameBuffer> buffer;
    int rotation = 0;
    std::chrono::nanoseconds timestamp{0};
    std::uint32_t rtpTimestamp = 0;
};

// One encoded access unit: Annex-B NAL units, parameter sets in front of every key frame.
struct EncodedImage {
    std::vector<std::uint8_t> data;
    bool keyFrame = false;
    std::chrono::nanoseconds timestamp{0};
    std::uint32_t rtpTimestamp = 0;
};

// An encoder of the engine. The engine drives it from one encoder thread: start with the
// negotiated size, encode frames of that size, release; encoded images reach the callback on
// that thread, during encode.
class VideoEncoder {
public:
    using EncodedImageCallback = std::function<void(EncodedImage image)>;

    virtual ~VideoEncoder() = default;

    virtual int start(const VideoEncoderSettings& settings, int numberOfCores) = 0;
    virtual int release() = 0;
    virtual int encode(const EncoderFrame& frame, std::span<const VideoFrameType> frameTypes) = 0;
    virtual int setRates(int bitrateKbps, int framerate) = 0;

    void setEncodedImageCallback(EncodedImageCallback callback) { callback_ = std::move(callback); }

protected:
    void deliver(EncodedImage image) const {
        if (callback_) callback_(std::move(image));
    }

private:
    EncodedImageCallback callback_;
};

}  // namespace lumaris::webrtc
