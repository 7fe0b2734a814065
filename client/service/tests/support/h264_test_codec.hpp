#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// H.264 through libavcodec for tests: a synthetic display encoded with libx264, and a
// decoder that tells what a viewer would see.
namespace lumaris::service::testing_support {

struct AvDeleter {
    void operator()(AVCodecContext* context) const;
    void operator()(AVFrame* frame) const;
    void operator()(AVPacket* packet) const;
};

struct EncodedAccessUnit {
    std::vector<std::uint8_t> data;  // Annex B
    bool is_keyframe = false;
};

// Draws a moving test picture and encodes it; keyframes come only when asked for (and first).
class SyntheticH264Encoder {
public:
    SyntheticH264Encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

    EncodedAccessUnit encode_next(bool keyframe);

private:
    void draw(std::int64_t index);

    std::unique_ptr<AVCodecContext, AvDeleter> context_;
    std::unique_ptr<AVFrame, AvDeleter> picture_;
    std::unique_ptr<AVPacket, AvDeleter> packet_;
    std::int64_t next_index_ = 0;
};

struct DecodedPicture {
    int width = 0;
    int height = 0;
    bool keyframe = false;
};

// Decodes H.264, or HEVC when asked.
class H264TestDecoder {
public:
    explicit H264TestDecoder(bool hevc = false);

    // The picture the access unit completes, if any. A damaged stream gives nothing.
    std::optional<DecodedPicture> decode(std::span<const std::uint8_t> access_unit);

private:
    std::unique_ptr<AVCodecContext, AvDeleter> context_;
    std::unique_ptr<AVFrame, AvDeleter> picture_;
    std::unique_ptr<AVPacket, AvDeleter> packet_;
};

}  // namespace lumaris::service::testing_support
