#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace lumaris::app {

// Whether a signaling `Error` belongs to a direct-connect attempt: by its text `request_id` when
// it carries one; otherwise by its `session_id` together with the peer it names (`peer_id`, else
// `host_id`, else `target_id`).
bool directConnectErrorMatchesAttempt(const QJsonObject& payload, const std::optional<QString>& expectedHostId,
                                      const std::optional<QString>& expectedRequestId,
                                      const std::optional<QString>& expectedSessionId);

}  // namespace lumaris::app
