#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace lumaris::native {

struct CodecError;

enum class VideoCodec { H264, H265, VP8, VP9, AV1 };

constexpr std::string_view codec_name(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::H264:
            return "H264";
        case VideoCodec::H265:
            return "H265";
        case VideoCodec::VP8:
            return "VP8";
        case VideoCodec::VP9:
            return "VP9";
        case VideoCodec::AV1:
            return "AV1";
    }
    return {};
}

// Handle-style codecs behind the C interface. This platform encodes and decodes elsewhere (the
// capture bridge and the program), so nothing implements them and their slots stay empty.
class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    virtual std::expected<std::vector<std::uint8_t>, CodecError> encode(std::span<const std::uint8_t> frame,
                                                                        std::uint64_t timestamp_us,
                                                                        bool force_keyframe) = 0;
};

class VideoDecoder {
public:
    virtual ~VideoDecoder() = default;
    virtual std::expected<std::vector<std::uint8_t>, CodecError> decode(std::span<const std::uint8_t> data) = 0;
};

}  // namespace lumaris::native
