/*
 * Builds the capture request for one screen source, sorts the engine's error text into a kind of
 * failure, and reads a track's pixel size from its settings. The kind is found by searching the
 * lowercased text for fixed markers, and it selects the message shown to the user. The size reader
 * accepts a dimension only as a whole positive number that fits an int.
 */
#include "host/host_screen_capture_failure.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

namespace lumaris::app {
namespace {

// Markers must be lower case, since the text is lowercased before the search. The array size must
// match the number of entries: a missing one would be an empty view, which every text contains.
// The Korean entries are cut short, so that different word endings still match.
constexpr std::array<std::u16string_view, 11> kPermissionDeniedMarkers{
    u"notallowederror",      u"not allowed error", u"permission denied",
    u"permission is denied", u"not authorized",    u"not authorised",
    u"user declined",        u"userdeclined",      u"tcc",
    u"권한을 거절",          u"권한이 없"};
// The same two rules hold here: lower case, and a size equal to the number of entries.
constexpr std::array<std::u16string_view, 11> kUnresponsiveMarkers{
    u"no usable frame", u"did not respond", u"unresponsive",    u"timed out", u"timeout",           u"windowserver",
    u"circuit is open", u"capture circuit", u"attempt-to-stop", u"-3808",     u"stopped responding"};

template <std::size_t N>
bool containsAnyMarker(const QString& lowered, const std::array<std::u16string_view, N>& markers) {
    for (const std::u16string_view marker : markers) {
        if (lowered.contains(QStringView(marker.data(), static_cast<qsizetype>(marker.size())))) return true;
    }
    return false;
}

// A variant would convert the string "1920" or the value true to a number, so both types are
// turned away by name. After that 1920.0 gives 1920, while 1920.5, 0, negative values, NaN and
// infinity give none. The upper bound keeps the final cast defined.
std::optional<int> capturePixelDimension(const QVariant& value) {
    bool isNumber = false;
    const double number = value.toDouble(&isNumber);
    const auto type = value.typeId();
    if (type == QMetaType::QString || type == QMetaType::Bool || !isNumber) return std::nullopt;
    if (!std::isfinite(number) || number <= 0 || std::trunc(number) != number) return std::nullopt;
    if (number > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(number);
}

}  // namespace

std::expected<webrtc::DisplayMediaConstraints, QString> localScreenCaptureConstraints(const QString& sourceId,
                                                                                      bool showsCursor,
                                                                                      std::int64_t frameRate) {
    if (sourceId.isEmpty()) return std::unexpected(QStringLiteral("sourceId is required"));
    webrtc::DisplayMediaConstraints constraints;
    constraints.audio = false;
    // The rate goes in as passed; no limit is applied here.
    constraints.mandatory.emplace("frameRate", frameRate);
    constraints.mandatory.emplace("lumarisUseScreenCaptureKit", true);
    constraints.mandatory.emplace("lumarisShowsCursor", showsCursor);
    constraints.deviceId = sourceId.toStdString();
    return constraints;
}

// Permission markers are tried first, so a text with both kinds, such as "permission denied after
// timeout", counts as permission denied.
MacScreenCaptureFailure classifyMacScreenCaptureFailure(const QString& text) {
    const QString lowered = text.toLower();
    if (containsAnyMarker(lowered, kPermissionDeniedMarkers)) return MacScreenCaptureFailure::permissionDenied;
    if (containsAnyMarker(lowered, kUnresponsiveMarkers)) return MacScreenCaptureFailure::unresponsive;
    return MacScreenCaptureFailure::other;
}

QString localScreenCaptureErrorMessage(const QString& errorText) {
    switch (classifyMacScreenCaptureFailure(errorText)) {
        case MacScreenCaptureFailure::permissionDenied:
            // The error text goes in through a single `arg` call, so a percent sign inside it is
            // not taken for another placeholder.
            return QStringLiteral(
                       "Screen capture was refused. Lumaris Remote needs this computer's X display to share "
                       "the screen and to send it remote keyboard and mouse input; restart the app once the "
                       "display lets it in. (%1)")
                .arg(errorText);
        case MacScreenCaptureFailure::unresponsive:
            return QStringLiteral(
                       "Screen capture did not respond. Lumaris Remote paused new capture attempts to spare "
                       "the X server; wait for the shown cooldown before reconnecting. (%1)")
                .arg(errorText);
        case MacScreenCaptureFailure::other:
            break;
    }
    return QStringLiteral(
               "Screen capture could not start on this computer. Restart the host once the X display "
               "responds. (%1)")
        .arg(errorText);
}

// A missing key gives an invalid variant, which does not convert to a number, so it ends as none.
// One bad dimension discards the other too: 1920 by 0 is no size at all.
std::optional<CapturePixelSize> CapturePixelSize::fromSettings(const std::optional<QVariantMap>& settings) {
    if (!settings) return std::nullopt;
    const std::optional<int> width = capturePixelDimension(settings->value(QStringLiteral("width")));
    const std::optional<int> height = capturePixelDimension(settings->value(QStringLiteral("height")));
    if (!width || !height) return std::nullopt;
    return CapturePixelSize{*width, *height};
}

}  // namespace lumaris::app
