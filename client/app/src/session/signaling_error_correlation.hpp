#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace lumaris::app {

// The side transport a signaling `Error` message is about, from its text: "data" for one naming
// StartDataTransport, "file" for StartFileTransport (any case); nothing otherwise.
std::optional<QString> sideTransportForSignalingError(const std::optional<QString>& message);

// An `Error` that belongs to the bound host and session of a viewer session: one without a
// `request_id` whose session id and peer (`peer_id`, `host_id` or `target_id`) are the bound ones.
bool freshWebRtcSignalingErrorIsCorrelated(const QJsonObject& payload, const std::optional<QString>& hostId,
                                           const std::optional<QString>& sessionId);

}  // namespace lumaris::app
