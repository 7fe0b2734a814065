/*
 * Describes a backend failure as a plain value: a kind plus the texts, codec or numbers that go
 * with it. The constructor is private, so an error comes from one of the named factories or as a
 * copy of another error. Callers branch on kind() and take message() for display or logs.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumaris::service {

// The codec of a GameStream session.
enum class GsVideoCodec : std::uint8_t { H264, H265, AV1 };

std::string_view codec_name(GsVideoCodec codec);

// Every failure of the platform backend and of its capture leases.
class GameStreamBackendError {
public:
    enum class Kind {
        Unavailable,
        UnsupportedCodec,
        InvalidCaptureDemand,
        InvalidFrameDimensions,
        InvalidRecoveryEpoch,
        PermissionNotGranted,
        CaptureFailed,
        InputInjectionFailed,
        DisplayOperationFailed,
    };

    static GameStreamBackendError unavailable(std::string platform, std::string reason);
    static GameStreamBackendError unsupported_codec(GsVideoCodec codec);
    static GameStreamBackendError invalid_capture_demand(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                         std::uint32_t bitrate_kbps);
    static GameStreamBackendError invalid_frame_dimensions(std::uint32_t width, std::uint32_t height);
    static GameStreamBackendError invalid_recovery_epoch(std::uint64_t epoch);
    // "screen capture" or "input injection".
    static GameStreamBackendError permission_not_granted(std::string permission);
    static GameStreamBackendError capture_failed(std::string detail);
    static GameStreamBackendError input_injection_failed(std::string detail);
    static GameStreamBackendError display_operation_failed(std::string detail);

    Kind kind() const { return kind_; }
    std::string message() const;

    // Compares every field, so two errors of one kind with different details are unequal; compare
    // kind() to test for the category alone.
    friend bool operator==(const GameStreamBackendError&, const GameStreamBackendError&) = default;

private:
    explicit GameStreamBackendError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string first_;
    std::string second_;
    GsVideoCodec codec_ = GsVideoCodec::H264;
    // Four slots match the four arguments of invalid_capture_demand, the factory with the most
    // numbers, and 64 bits hold a recovery epoch uncut.
    std::uint64_t numbers_[4] = {};
};

}  // namespace lumaris::service
