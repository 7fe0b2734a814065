#pragma once

#include <QJsonObject>

#include <optional>

namespace lumaris::app {

// Classify the payload of a `PeerDisconnected` signaling message (absent when it had none).
// Values compare by JSON equality: a "final_disconnect" of 1 or "true" is not true.

// The peer left for good: the payload names a session ("session_id", a non-empty string) and
// says the end is final ("final_disconnect" true, "recoverable" false, or a terminal "reason").
bool peerDisconnectIsTerminal(const std::optional<QJsonObject>& payload);

// Not terminal, and the host's grace period ran out: a fresh GameStream session is worth a try.
bool peerDisconnectShouldAttemptFreshGameStream(const std::optional<QJsonObject>& payload);

// The payload carries any of the recovery keys, whatever their values (null included).
bool peerDisconnectHasRecoveryMetadata(const std::optional<QJsonObject>& payload);

}  // namespace lumaris::app
