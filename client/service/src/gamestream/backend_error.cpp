#include "gamestream/backend_error.hpp"

#include <fmt/format.h>

#include <utility>

namespace lumaris::service {

GameStreamBackendError GameStreamBackendError::unavailable(std::string platform, std::string reason) {
    GameStreamBackendError error(Kind::Unavailable);
    error.first_text_ = std::move(platform);
    error.second_text_ = std::move(reason);
    return error;
}

GameStreamBackendError GameStreamBackendError::unsupported_codec(GsVideoCodec codec) {
    GameStreamBackendError error(Kind::UnsupportedCodec);
    error.codec_ = codec;
    return error;
}

GameStreamBackendError GameStreamBackendError::invalid_capture_demand(std::uint32_t width, std::uint32_t height,
                                                                      std::uint32_t frame_rate,
                                                                      std::uint32_t bitrate_kbps) {
    GameStreamBackendError error(Kind::InvalidCaptureDemand);
    error.numbers_[0] = width;
    error.numbers_[1] = height;
    error.numbers_[2] = frame_rate;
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

GameStreamBackendError GameStreamBackendError::permission_denied(std::string permission) {
    GameStreamBackendError error(Kind::PermissionDenied);
    error.first_text_ = std::move(permission);
    return error;
}

GameStreamBackendError GameStreamBackendError::capture_failed(std::string text) {
    GameStreamBackendError error(Kind::CaptureFailed);
    error.first_text_ = std::move(text);
    return error;
}

GameStreamBackendError GameStreamBackendError::input_injection_failed(std::string text) {
    GameStreamBackendError error(Kind::InputInjectionFailed);
    error.first_text_ = std::move(text);
    return error;
}

GameStreamBackendError GameStreamBackendError::display_operation_failed(std::string text) {
    GameStreamBackendError error(Kind::DisplayOperationFailed);
    error.first_text_ = std::move(text);
    return error;
}

std::string GameStreamBackendError::message() const {
    switch (kind_) {
        case Kind::Unavailable:
            return fmt::format("GameStream backend is unavailable on {}: {}", first_text_, second_text_);
        case Kind::UnsupportedCodec:
            return fmt::format("GameStream codec is not supported: {}", video_codec_name(codec_));
        case Kind::InvalidCaptureDemand:
            return fmt::format("invalid capture demand: {}x{}@{}, bitrate={} kbps", numbers_[0], numbers_[1],
                               numbers_[2], numbers_[3]);
        case Kind::InvalidFrameDimensions:
            return fmt::format("invalid encoded video frame dimensions: {}x{}", numbers_[0], numbers_[1]);
        case Kind::InvalidRecoveryEpoch:
            return fmt::format("invalid recovery epoch {}: epoch acknowledgements require a keyframe", numbers_[0]);
        case Kind::PermissionDenied:
            return fmt::format("required {} permission is not granted", first_text_);
        case Kind::CaptureFailed:
            return fmt::format("capture failed: {}", first_text_);
        case Kind::InputInjectionFailed:
            return fmt::format("input injection failed: {}", first_text_);
        case Kind::DisplayOperationFailed:
            return fmt::format("display operation failed: {}", first_text_);
    }
    return {};
}

}  // namespace lumaris::service
