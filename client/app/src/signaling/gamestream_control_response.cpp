/*
 * Turns a relayed answer's JSON into a typed response, or into nothing at the first field that
 * fails its check. Empty strings pass the type check.
 */
#include "signaling/gamestream_control_response.hpp"

#include <cmath>

#include "signaling/gamestream_control_messages.hpp"

namespace lumaris::app {

std::optional<GameStreamControlResponse> parseGameStreamControlResponse(const QJsonObject& payload) {
    for (const QStringView key : {u"from_id", u"session_id", u"request_id", u"body"}) {
        // A missing key yields an undefined value, which is no string, so absence and a wrong type
        // are refused alike.
        if (!payload.value(key).isString()) return std::nullopt;
    }
    const QJsonValue status = payload.value(u"status_code");
    if (!status.isDouble() || !std::isfinite(status.toDouble())) return std::nullopt;
    // Truncated before the range check: 599.9 becomes 599 and passes, 99.9 becomes 99 and fails.
    // Checking the range first also keeps the cast to int defined.
    const double truncated = std::trunc(status.toDouble());
    if (truncated < 100 || truncated > 599) return std::nullopt;
    GameStreamControlResponse response{
        .fromId = payload.value(u"from_id").toString(),
        .sessionId = payload.value(u"session_id").toString(),
        .requestId = payload.value(u"request_id").toString(),
        .statusCode = static_cast<int>(truncated),
        .body = payload.value(u"body").toString(),
    };
    if (response.body.toUtf8().size() > kMaxGameStreamControlBodyBytes) return std::nullopt;
    return response;
}

}  // namespace lumaris::app
