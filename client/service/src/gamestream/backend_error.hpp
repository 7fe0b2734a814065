/*
 * Declares the backend's error as a plain value: a kind plus a few general slots for its details.
 * Outside code gets one from a named factory, branches on `kind` and shows `message`.
 */
#pragma once

#include <cstdint>
#include <string>

#include "gamestream/video_codec.hpp"

namespace lumaris::service {

// Failures of the platform backend (capture, encoding, input injection, displays).
class GameStreamBackendError {
public:
    // A new kind needs a factory to fill its slots and a case in `message`, which otherwise
    // answers an empty string.
    enum class Kind {
        Unavailable,
        UnsupportedCodec,
        InvalidCaptureDemand,
        InvalidFrameDimensions,
        InvalidRecoveryEpoch,
        PermissionDenied,
        CaptureFailed,
        InputInjectionFailed,
        DisplayOperationFailed,
    };

    static GameStreamBackendError unavailable(std::string platform, std::string reason);
    static GameStreamBackendError unsupported_codec(GsVideoCodec codec);
    static GameStreamBackendError invalid_capture_demand(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t frame_rate, std::uint32_t bitrate_kbps);
    static GameStreamBackendError invalid_frame_dimensions(std::uint32_t width, std::uint32_t height);
    static GameStreamBackendError invalid_recovery_epoch(std::uint64_t epoch);
    static GameStreamBackendError permission_denied(std::string permission);
    static GameStreamBackendError capture_failed(std::string text);
    static GameStreamBackendError input_injection_failed(std::string text);
    static GameStreamBackendError display_operation_failed(std::string text);

    Kind kind() const { return kind_; }
    std::string message() const;

    // Compares the details too: two capture failures with different texts are unequal. Compare
    // `kind` to test only for the sort of failure.
    friend bool operator==(const GameStreamBackendError&, const GameStreamBackendError&) = default;

private:
    // Private, so that a kind can't be made from outside without the details its text needs.
    explicit GameStreamBackendError(Kind kind) : kind_(kind) {}
    static GameStreamBackendError with_text(Kind kind, std::string first, std::string second = {});
    static GameStreamBackendError with_numbers(Kind kind, std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0,
                                               std::uint64_t d = 0);

    Kind kind_;
    // Used by the kinds built with `with_text`; empty in the others.
    std::string first_text_;
    std::string second_text_;
    GsVideoCodec codec_ = GsVideoCodec::H264;
    // Up to four values in the factory's argument order. They are 64 bits wide, so a recovery
    // epoch fits whole.
    std::uint64_t numbers_[4] = {};
};

}  // namespace lumaris::service
