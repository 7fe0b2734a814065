/*
 * Describes a codec failure as a kind with either a reason or a codec beside it, depending on the
 * kind; message() reads only the field that belongs to the kind.
 */
#pragma once

#include <string>

#include "video_codec.hpp"

namespace lumaris::native {

struct CodecError {
    enum class Kind {
        NotInitialized,
        InitializationFailed,
        EncodingFailed,
        DecodingFailed,
        UnsupportedCodec,
        NoHardwareEncoder,
    };

    Kind kind = Kind::NotInitialized;
    std::string reason;                   // the three failures only
    VideoCodec codec = VideoCodec::H264;  // UnsupportedCodec only

    // The empty braces for the codec give H264, the zero enumerator, which message() ignores for
    // this kind.
    static CodecError not_initialized() { return {Kind::NotInitialized, {}, {}}; }
    static CodecError unsupported_codec(VideoCodec codec) { return {Kind::UnsupportedCodec, {}, codec}; }
    static CodecError no_hardware_encoder() { return {Kind::NoHardwareEncoder, {}, {}}; }

    std::string message() const;
};

}  // namespace lumaris::native
