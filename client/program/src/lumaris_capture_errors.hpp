#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "screen_capture.hpp"

namespace lumaris::program {

inline constexpr char kLumarisCaptureErrorDomain[] = "LumarisScreenCaptureKit";

// The capturer's own errors, in kLumarisCaptureErrorDomain.
namespace lumaris_capture_error {
inline constexpr std::int64_t kNoDisplay = -1;
inline constexpr std::int64_t kNoUsableFrame = -3;
inline constexpr std::int64_t kStopped = -4;
inline constexpr std::int64_t kRecoveredWithoutFrame = -5;
inline constexpr std::int64_t kRetireTimedOut = -6;
inline constexpr std::int64_t kCoolingDown = -7;
inline constexpr std::int64_t kDiscoveryTimedOut = -8;
inline constexpr std::int64_t kStartTimedOut = -9;
}  // namespace lumaris_capture_error

// What the breaker is told a capture failed of.
namespace capture_health_reason {
inline constexpr std::uint32_t kStartTimedOut = 1;
inline constexpr std::uint32_t kWindowServer = 2;
inline constexpr std::uint32_t kFirstFrameTimedOut = 3;
inline constexpr std::uint32_t kStopFailed = 4;
inline constexpr std::uint32_t kStoppedUnexpectedly = 5;
}  // namespace capture_health_reason

// Codes of the capture system's stream error domain that the capturer tells apart.
namespace stream_error {
inline constexpr std::int64_t kUserDeclined = -3801;
inline constexpr std::int64_t kMissingEntitlements = -3803;
inline constexpr std::int64_t kConnectionInvalid = -3804;
inline constexpr std::int64_t kConnectionInterrupted = -3805;
inline constexpr std::int64_t kAttemptToStopStreamState = -3808;
inline constexpr std::int64_t kInternalError = -3811;
inline constexpr std::int64_t kInvalidParameter = -3812;
inline constexpr std::int64_t kNoCaptureSource = -3815;
inline constexpr std::int64_t kRemovingStream = -3816;
inline constexpr std::int64_t kUserStopped = -3817;
}  // namespace stream_error

// An error of the capturer's domain with its description.
platform::CaptureError lumarisCaptureError(std::int64_t code);

bool isStreamError(const platform::CaptureError& error, std::int64_t code);

// The WindowServer stopped answering or dropped the capture connection.
bool isWindowServerCaptureFailure(const platform::CaptureError& error);

// Whether a recovery may try again after this error; no error at all is retryable.
bool isRetryableRecoveryError(const std::optional<platform::CaptureError>& error);

// "<description> (<domain> <code>)", as the capturer's log lines show errors.
QString describeCaptureError(const platform::CaptureError& error);

}  // namespace lumaris::program
