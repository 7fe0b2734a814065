/*
 * Describes a failed media operation as a kind plus loosely shared payload fields. The factories
 * decide which fields are filled, and the constructor is private so that an error cannot be built
 * around them. A new kind with a payload needs a factory and a matching case in message().
 */
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "gamestream_audio.hpp"
#include "gamestream_backend_error.hpp"

namespace lumaris::service {

// Why a media output could not be built or one publication failed.
class PortableGameStreamMediaError {
public:
    enum class Kind {
        RequiresGameStreamMode,
        InvalidAccessUnitSize,
        PcmCallbackTooLarge,
        VideoFrameIndexExhausted,
        Backend,
        Audio,
        OutputFailed,
        RecoveryRequesterNotAttached,
        RecoveryRequestFailed,
    };

    static PortableGameStreamMediaError invalid_access_unit_size(std::size_t size);
    static PortableGameStreamMediaError pcm_callback_too_large(std::size_t samples, std::size_t maximum);
    static PortableGameStreamMediaError backend(GameStreamBackendError error);
    static PortableGameStreamMediaError audio(GameStreamAudioError error);
    // A stream output's failure.
    static PortableGameStreamMediaError output_failed(std::string detail);
    static PortableGameStreamMediaError recovery_request_failed(std::string detail);
    // The variants without a payload.
    static PortableGameStreamMediaError of(Kind kind);

    Kind kind() const { return kind_; }
    std::string message() const;

    friend bool operator==(const PortableGameStreamMediaError&, const PortableGameStreamMediaError&) = default;

private:
    explicit PortableGameStreamMediaError(Kind kind) : kind_(kind) {}

    Kind kind_;
    // Meaning depends on the kind: a byte size for InvalidAccessUnitSize, a sample count for
    // PcmCallbackTooLarge. second_ is used by the latter alone.
    std::size_t first_ = 0;
    std::size_t second_ = 0;
    // Text for OutputFailed and RecoveryRequestFailed.
    std::string detail_;
    // Set by backend(), as audio_ is by audio(); at most one of the two is filled by a factory.
    std::optional<GameStreamBackendError> backend_;
    std::optional<GameStreamAudioError> audio_;
};

}  // namespace lumaris::service
