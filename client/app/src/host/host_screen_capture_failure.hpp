#pragma once

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <expected>
#include <optional>

#include "media_devices.hpp"

namespace lumaris::app {

enum class MacScreenCaptureFailure { permissionDenied, unresponsive, other };

// A WebRTC session's screen is captured at 30 frames per second until its viewer asks for
// another rate; the program's capturer takes at most 60.
inline constexpr std::int64_t kStartingCaptureFrameRate = 30;
inline constexpr std::int64_t kMaximumCaptureFrameRate = 60;

// The display-media request that captures one screen source with the program's capturer.
// Fails with the text "sourceId is required" for an empty source id.
std::expected<webrtc::DisplayMediaConstraints, QString> localScreenCaptureConstraints(
    const QString& sourceId, bool showsCursor = true, std::int64_t frameRate = kStartingCaptureFrameRate);

MacScreenCaptureFailure classifyMacScreenCaptureFailure(const QString& text);
// What the host shows and logs when a capture could not start; `errorText` is kept at the end.
QString localScreenCaptureErrorMessage(const QString& errorText);

// The real pixel size of a capture track.
struct CapturePixelSize {
    int width = 0;
    int height = 0;

    // None unless both values are finite, whole numbers above zero.
    static std::optional<CapturePixelSize> fromSettings(const std::optional<QVariantMap>& settings);

    bool operator==(const CapturePixelSize&) const = default;
};

}  // namespace lumaris::app
