/*
 * Builds backend errors and turns them into text. The factories fill only the slots that their
 * kind uses, mostly through `with_text` and `with_numbers`, and `message` later reads the same
 * slots back by kind. What a slot means is fixed only by its position, so a factory and its case
 * in `message` have to change together.
 */
#include "gamestream/backend_error.hpp"

#include <fmt/format.h>

#include <utility>

namespace lumaris::service {

// The strings arrive by value and are moved into place; kinds with a single text leave the second
// one empty.
GameStreamBackendError GameStreamBackendError::with_text(Kind kind, std::string first, std::string second) {
    GameStreamBackendError error(kind);
    error.first_text_ = std::move(first);
    error.second_text_ = std::move(second);
    return error;
}

// Numbers that a kind doesn't use arrive as 0 from the default arguments, so they never make two
// errors of that kind unequal.
GameStreamBackendError GameStreamBackendError::with_numbers(Kind kind, std::uint64_t a, std::uint64_t b,
                                                            std::uint64_t c, std::uint64_t d) {
    GameStreamBackendError error(kind);
    error.numbers_[0] = a;
    error.numbers_[1] = b;
    error.numbers_[2] = c;
    error.numbers_[3] = d;
    return error;
}

GameStreamBackendError GameStreamBackendError::unavailable(std::string platform, std::string reason) {
    // The platform goes first and the reason second, the order in which `message` prints them.
    return with_text(Kind::Unavailable, std::move(platform), std::move(reason));
}

GameStreamBackendError GameStreamBackendError::unsupported_codec(GsVideoCodec codec) {
    GameStreamBackendError error(Kind::UnsupportedCodec);
    // The codec has a field of its own. Errors of other kinds keep its H264 default, which says
    // nothing about them.
    error.codec_ = codec;
    return error;
}

GameStreamBackendError GameStreamBackendError::invalid_capture_demand(std::uint32_t width, std::uint32_t height,
                                                                      std::uint32_t frame_rate,
                                                                      std::uint32_t bitrate_kbps) {
    // The order is the one `message` expects: 1920, 1080, 60 and 20000 read "1920x1080@60,
    // bitrate=20000 kbps". Swapped arguments would still compile, since all four have the same
    // type.
    return with_numbers(Kind::InvalidCaptureDemand, width, height, frame_rate, bitrate_kbps);
}

GameStreamBackendError GameStreamBackendError::invalid_frame_dimensions(std::uint32_t width, std::uint32_t height) {
    return with_numbers(Kind::InvalidFrameDimensions, width, height);
}

GameStreamBackendError GameStreamBackendError::invalid_recovery_epoch(std::uint64_t epoch) {
    return with_numbers(Kind::InvalidRecoveryEpoch, epoch);
}

GameStreamBackendError GameStreamBackendError::permission_denied(std::string permission) {
    // Pass only the permission's name, since `message` puts it inside a sentence: "camera" gives
    // "required camera permission is not granted".
    return with_text(Kind::PermissionDenied, std::move(permission));
}

GameStreamBackendError GameStreamBackendError::capture_failed(std::string text) {
    return with_text(Kind::CaptureFailed, std::move(text));
}

GameStreamBackendError GameStreamBackendError::input_injection_failed(std::string text) {
    return with_text(Kind::InputInjectionFailed, std::move(text));
}

GameStreamBackendError GameStreamBackendError::display_operation_failed(std::string text) {
    return with_text(Kind::DisplayOperationFailed, std::move(text));
}

std::string GameStreamBackendError::message() const {
    switch (kind_) {
        case Kind::Unavailable:
            return fmt::format("GameStream backend is unavailable on {}: {}", first_text_, second_text_);
        case Kind::UnsupportedCodec:
            // The name is looked up when the text is made; the error itself stores just the enum
            // value.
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
    // Reached only if `kind_` matches no case. The switch has no default label, so compilers can
    // warn when a new kind is left out.
    return {};
}

}  // namespace lumaris::service
