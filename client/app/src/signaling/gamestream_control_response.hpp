#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace lumaris::app {

// A host's answer to one relayed GameStream setup request, as delivered by the service.
struct GameStreamControlResponse {
    QString fromId;
    QString sessionId;
    QString requestId;
    int statusCode = 0;
    QString body;

    bool operator==(const GameStreamControlResponse&) const = default;
};

// Nothing unless `from_id`, `session_id`, `request_id` and `body` are text, `status_code` a number
// (taken as an integer) from 100 to 599 and the body at most 64 KiB of UTF-8.
std::optional<GameStreamControlResponse> parseGameStreamControlResponse(const QJsonObject& payload);

}  // namespace lumaris::app
