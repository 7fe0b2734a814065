/*
 * Classifies the payload of a peer's disconnect notice: whether it ends the session, whether a
 * fresh GameStream attempt should follow, and whether it carries recovery fields at all. An absent
 * payload answers false to all three.
 */
#include "signaling/peer_disconnect_notice.hpp"

#include <QStringList>

namespace lumaris::app {
namespace {

bool namesSession(const QJsonObject& payload) {
    const QJsonValue sessionId = payload.value(u"session_id");
    return sessionId.isString() && !sessionId.toString().isEmpty();
}

bool hasTerminalReason(const QJsonObject& payload) {
    static const QStringList terminalReasons{QStringLiteral("explicit"), QStringLiteral("grace_expired"),
                                             QStringLiteral("authentication_revoked"), QStringLiteral("session_ended")};
    const QJsonValue reason = payload.value(u"reason");
    return reason.isString() && terminalReasons.contains(reason.toString());
}

}  // namespace

bool peerDisconnectIsTerminal(const std::optional<QJsonObject>& payload) {
    // Without a non-empty session id no notice is terminal, whatever its other fields say.
    if (!payload || !namesSession(*payload)) return false;
    // Compares type and value: the string "true", the number 1 or a missing key does not match.
    return payload->value(u"final_disconnect") == QJsonValue(true) ||
           payload->value(u"recoverable") == QJsonValue(false) || hasTerminalReason(*payload);
}

bool peerDisconnectShouldAttemptFreshGameStream(const std::optional<QJsonObject>& payload) {
    // "grace_expired" is also a terminal reason, so this holds only when no session is named:
    // {"reason": "grace_expired"} gives true, and adding "session_id": "s1" makes it false.
    return payload && !peerDisconnectIsTerminal(payload) &&
           payload->value(u"reason") == QJsonValue(QStringLiteral("grace_expired"));
}

bool peerDisconnectHasRecoveryMetadata(const std::optional<QJsonObject>& payload) {
    if (!payload) return false;
    for (const char* key : {"session_id", "final_disconnect", "reason", "recoverable"}) {
        // Presence is enough; a key with a null value counts.
        if (payload->contains(QLatin1StringView(key))) return true;
    }
    return false;
}

}  // namespace lumaris::app
