/*
 * Builds media errors and turns them into text. Each factory starts from a bare kind and fills
 * only the fields that kind uses, and message() reads the same fields back according to the kind.
 * The two sides must agree: a payload stored in one field and read from another would show a
 * default value instead.
 */
#include "gamestream_media_error.hpp"

#include <fmt/format.h>

namespace lumaris::service {

PortableGameStreamMediaError PortableGameStreamMediaError::invalid_access_unit_size(std::size_t size) {
    PortableGameStreamMediaError error(Kind::InvalidAccessUnitSize);
    // The rejected size in bytes.
    error.first_ = size;
    return error;
}

PortableGameStreamMediaError PortableGameStreamMediaError::pcm_callback_too_large(std::size_t samples,
                                                                                  std::size_t maximum) {
    PortableGameStreamMediaError error(Kind::PcmCallbackTooLarge);
    // first_ holds the actual count and second_ the limit, the order in which message() prints
    // them.
    error.first_ = samples;
    error.second_ = maximum;
    return error;
}

PortableGameStreamMediaError PortableGameStreamMediaError::backend(GameStreamBackendError cause) {
    PortableGameStreamMediaError error(Kind::Backend);
    // Keeps the whole cause rather than its text, so equality also compares the nested error.
    error.backend_ = std::move(cause);
    return error;
}

PortableGameStreamMediaError PortableGameStreamMediaError::audio(GameStreamAudioError cause) {
    PortableGameStreamMediaError error(Kind::Audio);
    error.audio_ = std::move(cause);
    return error;
}

PortableGameStreamMediaError PortableGameStreamMediaError::output_failed(std::string detail) {
    PortableGameStreamMediaError error(Kind::OutputFailed);
    error.detail_ = std::move(detail);
    return error;
}

PortableGameStreamMediaError PortableGameStreamMediaError::recovery_request_failed(std::string detail) {
    PortableGameStreamMediaError error(Kind::RecoveryRequestFailed);
    error.detail_ = std::move(detail);
    return error;
}

PortableGameStreamMediaError PortableGameStreamMediaError::of(Kind kind) {
    // Leaves the payload fields at their defaults, so a kind that needs one would print a size of
    // 0 or an empty detail.
    return PortableGameStreamMediaError(kind);
}

std::string PortableGameStreamMediaError::message() const {
    switch (kind_) {
        case Kind::RequiresGameStreamMode:
            return "portable GameStream media output requires GameStream mode";
        case Kind::InvalidAccessUnitSize:
            return fmt::format("portable GameStream video access unit has invalid size: {} bytes", first_);
        case Kind::PcmCallbackTooLarge:
            return fmt::format("portable GameStream PCM callback is too large: {} samples (maximum {})", first_,
                               second_);
        case Kind::VideoFrameIndexExhausted:
            return "portable GameStream video frame index is exhausted";
        case Kind::Backend:
            // The optional is empty when the error came from of(Kind::Backend); the check then
            // gives an empty text instead of dereferencing it.
            return backend_ ? backend_->message() : std::string();
        case Kind::Audio:
            return audio_ ? audio_->message() : std::string();
        case Kind::OutputFailed:
            return fmt::format("portable GameStream media output failed: {}", detail_);
        case Kind::RecoveryRequesterNotAttached:
            return "portable GameStream recovery requester is not attached";
        case Kind::RecoveryRequestFailed:
            return fmt::format("portable GameStream recovery request failed: {}", detail_);
    }
    // The switch has no default label; this return covers a value outside the listed kinds.
    return {};
}

}  // namespace lumaris::service
