/*
 * Converts numbers and viewer objects of the capture service's JSON into the integers and records
 * used by the host code.
 */
#include "host/capture_response.hpp"

#include <cmath>

namespace lumaris::app {

std::optional<std::int64_t> truncatedInteger(double number) {
    // Below 2^63 in magnitude, so that the conversion is defined.
    constexpr double kLimit = 9223372036854775808.0;
    // The test is on magnitude, so exactly -2^63 is refused although it would fit; -1.9 passes and
    // becomes -1.
    if (!std::isfinite(number) || std::abs(number) >= kLimit) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(number));
}

ViewerInfo ViewerInfo::fromJson(const QJsonObject& json) {
    return {
        .id = json.value(u"id").toString(),
        .name = json.value(u"name").toString(),
        .connected = json.value(u"connected").toBool(),
        .connectedSecs = truncatedInteger(json.value(u"connected_secs").toDouble()).value_or(0),
    };
}

}  // namespace lumaris::app
