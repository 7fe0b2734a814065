/*
 * Builds the backend's error values and renders them as text. A named factory sets the kind and
 * stores its arguments in general slots: text in first_ and second_, figures in numbers_, a codec
 * in codec_. message switches on the kind and reads the same slots back, so the slot order in a
 * factory and in its message case must change together. The text is put together only when message
 * is called.
 */
#include "gamestream_backend_error.hpp"

#include <fmt/format.h>

namespace lumaris::service {

// The views refer to string literals, so they stay valid for the whole run. A value outside the
// enumerators gives "unknown".
std::string_view codec_name(GsVideoCodec codec) {
    switch (codec) {
        case GsVideoCodec::H264:
            return "H264";
        case GsVideoCodec::H265:
            return "H265";
        case GsVideoCodec::AV1:
            return "AV1";
    }
    return "unknown";
}

// Both arguments are strings, so swapping them still compiles; message prints the platform first,
// then the reason.
GameStreamBackendError GameStreamBackendError::unavailable(std::string platform, std::string reason) {
    GameStreamBackendError error(Kind::Unavailable);
    error.first_ = std::move(platform);
    error.second_ = std::move(reason);
    return error;
}

GameStreamBackendError GameStreamBackendError::unsupported_codec(GsVideoCodec codec) {
    GameStreamBackendError error(Kind::UnsupportedCodec);
    error.codec_ = codec;
    return error;
}

// The slots follow the printed order: 1920, 1080, 60 and 8000 read back as "1920x1080@60,
// bitrate=8000 kbps".
GameStreamBackendError GameStreamBackendError::invalid_capture_demand(std::uint32_t width, std::uint32_t height,
                                                                      std::uint32_t fps, std::uint32_t bitrate_kbps) {
    GameStreamBackendError error(Kind::InvalidCaptureDemand);
    error.numbers_[0] = width;
    error.numbers_[1] = height;
    error.numbers_[2] = fps;
    error.numbers_[3] = bitrate_kbps;
    return error;
}

GameStreamBackendError GameStreamBackendError::invalid_frame_dimensions(std::uint32_t width, std::uint32_t height) {
    GameStreamBackendError error(Kind::InvalidFrameDimensions);
    error.numbers_[0] = width;
    error.numbers_[1] = height;
    return error;
}

GameStreamBackendError GameStreamBackendError::invalid_recovery_epoch(std::uint64_t epoch) {
    GameStreamBackendError error(Kind::InvalidRecoveryEpoch);
    error.numbers_[0] = epoch;
    return error;
}

// Takes the bare name of the permission, since message puts "required" before it and "permission
// is not granted" after it.
GameStreamBackendError GameStreamBackendError::permission_not_granted(std::string permission) {
    GameStreamBackendError error(Kind::PermissionNotGranted);
    error.first_ = std::move(permission);
    return error;
}

// This and the next two factories keep their detail in the same slot, so only the kind tells them
// apart. message adds the prefix, and the detail need not repeat it.
GameStreamBackendError GameStreamBackendError::capture_failed(std::string detail) {
    GameStreamBackendError error(Kind::CaptureFailed);
    error.first_ = std::move(detail);
    return error;
}

GameStreamBackendError GameStreamBackendError::input_injection_failed(std::string detail) {
    GameStreamBackendError error(Kind::InputInjectionFailed);
    error.first_ = std::move(detail);
    return error;
}

GameStreamBackendError GameStreamBackendError::display_operation_failed(std::string detail) {
    GameStreamBackendError error(Kind::DisplayOperationFailed);
    error.first_ = std::move(detail);
    return error;
}

std::string GameStreamBackendError::message() const {
    switch (kind_) {
        case Kind::Unavailable:
            return fmt::format("GameStream backend is unavailable on {}: {}", first_, second_);
        case Kind::UnsupportedCodec:
            return fmt::format("GameStream codec is not supported: {}", codec_name(codec_));
        case Kind::InvalidCaptureDemand:
            return fmt::format("invalid capture demand: {}x{}@{}, bitrate={} kbps", numbers_[0], numbers_[1],
                               numbers_[2], numbers_[3]);
        case Kind::InvalidFrameDimensions:
            return fmt::format("invalid encoded video frame dimensions: {}x{}", numbers_[0], numbers_[1]);
        case Kind::InvalidRecoveryEpoch:
            return fmt::format("invalid recovery epoch {}: epoch acknowledgements require a keyframe", numbers_[0]);
        case Kind::PermissionNotGranted:
            return fmt::format("required {} permission is not granted", first_);
        case Kind::CaptureFailed:
            return fmt::format("capture failed: {}", first_);
        case Kind::InputInjectionFailed:
            return fmt::format("input injection failed: {}", first_);
        case Kind::DisplayOperationFailed:
            return fmt::format("display operation failed: {}", first_);
    }
    // Reached only when kind_ matches none of the cases; the text is then empty.
    return {};
}

}  // namespace lumaris::service
