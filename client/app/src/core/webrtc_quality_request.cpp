/*
 * Validates a viewer's quality message and applies it to a sender's encodings. One field out of
 * range rejects the whole message. Size limits are not applied directly: together with the source
 * size they become a single scale factor shared by all encodings.
 */
#include "core/webrtc_quality_request.hpp"

#include <algorithm>

#include "core/json_number.hpp"

namespace lumaris::app {
namespace {

std::optional<std::int64_t> wholeNumberWithin(const QJsonValue& value, std::int64_t minimum, std::int64_t maximum) {
    const std::optional<std::int64_t> number = wholeJsonNumber(value);
    if (!number || *number < minimum || *number > maximum) return std::nullopt;
    return number;
}

// Absent, null or 0 mean no limit (an empty inner optional); a broken value is none.
std::optional<std::optional<int>> dimensionLimit(const QJsonValue& value) {
    // Zero has to be caught here, since the range check below starts at 1 and would reject it.
    if (value.isUndefined() || value.isNull() || wholeJsonNumber(value) == 0) return std::optional<int>();
    const auto number = wholeNumberWithin(value, 1, WebRtcQualityRequest::kMaximumDimension);
    if (!number) return std::nullopt;
    return std::optional<int>(static_cast<int>(*number));
}

// Guards scaleDownFor, which returns 1.0 for an unknown source and would silently drop the limit.
bool knowsSourceFor(const std::optional<int>& limit, const std::optional<int>& source) {
    return !limit || (source && *source > 0);
}

double scaleDownFor(const std::optional<int>& limit, const std::optional<int>& source) {
    if (!limit || !source) return 1.0;
    // The cast avoids integer division: a 1080 source with a limit of 720 gives 1.5, not 1.
    return static_cast<double>(*source) / *limit;
}

bool isAcceptableRequestId(const QJsonValue& value) {
    if (value.isUndefined() || value.isNull()) return true;
    if (!value.isString()) return false;
    // The length counts UTF-16 units, not bytes.
    const qsizetype length = value.toString().size();
    return length >= 1 && length <= WebRtcQualityRequest::kMaximumRequestIdLength;
}

}  // namespace

std::optional<WebRtcQualityRequest> WebRtcQualityRequest::fromMessage(const QJsonObject& message) {
    const auto bitrate = wholeNumberWithin(message.value(u"bitrate"), 250, 100000);
    const auto fps = wholeNumberWithin(message.value(u"fps"), 1, 120);
    if (!bitrate || !fps) return std::nullopt;
    const auto width = dimensionLimit(message.value(u"width"));
    const auto height = dimensionLimit(message.value(u"height"));
    if (!width || !height || !isAcceptableRequestId(message.value(u"request_id"))) return std::nullopt;
    return WebRtcQualityRequest{.width = *width, .height = *height, .bitrate = *bitrate, .fps = *fps};
}

bool WebRtcQualityRequest::applyTo(webrtc::RtpParameters& parameters, std::optional<int> sourceHeight,
                                   std::optional<int> sourceWidth) const {
    // Both refusals come before the first write, which keeps the parameters untouched on failure.
    if (!knowsSourceFor(width, sourceWidth) || !knowsSourceFor(height, sourceHeight)) return false;
    if (parameters.encodings.empty()) return false;
    const double scale = scaleFor(sourceHeight, sourceWidth);
    for (webrtc::RtpEncodingParameters& encoding : parameters.encodings) {
        // The request holds kbit/s and the encoding takes bit/s: 8000 becomes 8000000.
        encoding.maxBitrate = bitrate * 1000;
        encoding.maxFramerate = static_cast<double>(fps);
        encoding.scaleResolutionDownBy = scale;
    }
    parameters.degradationPreference = webrtc::DegradationPreference::MaintainFramerate;
    return true;
}

double WebRtcQualityRequest::scaleFor(std::optional<int> sourceHeight, std::optional<int> sourceWidth) const {
    // The stricter limit wins and one factor keeps the aspect ratio: 2560x1440 limited to 1920x720
    // gives 1.33 and 2.0, so 2.0 and a picture of 1280x720. A source smaller than its limits gives
    // less than 1 and is held at 1.0.
    return std::max({1.0, scaleDownFor(width, sourceWidth), scaleDownFor(height, sourceHeight)});
}

}  // namespace lumaris::app
