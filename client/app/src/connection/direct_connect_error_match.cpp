/*
 * Decides whether an error payload concerns a given attempt, using the strongest identifier the
 * payload carries.
 */
#include "connection/direct_connect_error_match.hpp"

#include "signaling/signaling_payload_text.hpp"

namespace lumaris::app {

bool directConnectErrorMatchesAttempt(const QJsonObject& payload, const std::optional<QString>& expectedHostId,
                                      const std::optional<QString>& expectedRequestId,
                                      const std::optional<QString>& expectedSessionId) {
    // A request id settles the matter alone: "a" against an expected "b" is no match even if
    // session and peer agree, and an absent expected id never matches.
    if (const auto requestId = payloadText(payload, u"request_id")) return requestId == expectedRequestId;
    const auto sessionId = payloadText(payload, u"session_id");
    if (!sessionId || !expectedSessionId || sessionId != expectedSessionId) return false;
    std::optional<QString> peer = payloadText(payload, u"peer_id");
    if (!peer) peer = payloadText(payload, u"host_id");
    if (!peer) peer = payloadText(payload, u"target_id");
    return peer.has_value() && peer == expectedHostId;
}

}  // namespace lumaris::app
