#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace lumaris::app {

// The side transport a signaling `Error` message is about, from its text: "data" for one naming
// StartDataTransport, "file" for StartFileTransport (any case); nothing otherwise.
std::optional<QString> sideTransportForSignalingError(const std::optional<QString>& message);

// Whether an `Error` payload belongs to a direct-connect attempt: by its `request_id` when it has
// one (text), else by its session id together with its peer (`peer_id`, `host_id` or `target_id`).
bool directConnectErrorMatchesAttempt(const QJsonObject& payload, const std::optional<QString>& hostId,
                                      const std::optional<QString>& requestId, const std::optional<QString>& sessionId);

// An `Error` that belongs to the bound host and session of a viewer session.
bool freshWebRtcSignalingErrorIsCorrelated(const QJsonObject& payload, const std::optional<QString>& hostId,
                                           const std::optional<QString>& sessionId);

}  // namespace lumaris::app
