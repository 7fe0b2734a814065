#pragma once

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <optional>

namespace lumaris::app {

// A host's `SessionUnavailable`: it cannot start the session now because its screen capture is
// unhealthy, and says when to try again.
struct SessionUnavailableNotice {
    QString peerId;
    QString sessionId;
    QString reason;
    std::chrono::milliseconds retryAfter{0};
    bool captureSubsystemUnhealthy = false;

    // "The host screen capture subsystem is temporarily unavailable. Retry in N second(s)."
    QString actionableMessage() const;
};

// Nothing unless `peer_id` and `session_id` are non-blank text, `reason` is
// "capture_subsystem_unhealthy" and `retry_after_ms` an integer from 1 to 300000.
std::optional<SessionUnavailableNotice> parseSessionUnavailableNotice(const QJsonObject& payload);

// The notice names exactly the current host and session.
bool sessionUnavailableAppliesToPeer(const std::optional<SessionUnavailableNotice>& notice, const QString& hostClientId,
                                     const QString& sessionId);

}  // namespace lumaris::app
