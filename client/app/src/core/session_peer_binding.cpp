/*
 * Tracks which peer and session a viewer accepts, and replaces them in order during a reconnect.
 * beginRebind opens the window, bind sets the peer and closes it, and bindSession then records the
 * session id. A call that comes out of turn returns false and changes nothing.
 */
#include "core/session_peer_binding.hpp"

namespace lumaris::app {

void SessionPeerBinding::beginRebind(std::int64_t generation) {
    pendingRebindGeneration_ = generation;
    // peerId_ is kept: with a rebind pending for 3, matches refuses everyone for 3 but still
    // compares the old peer for 2.
    sessionId_.reset();
}

bool SessionPeerBinding::bind(const QString& peerId, std::int64_t generation) {
    if (peerId.isEmpty() || !rebindPendingFor(generation)) return false;
    peerId_ = peerId;
    pendingRebindGeneration_.reset();
    return true;
}

bool SessionPeerBinding::bindSession(const QString& peerId, const QString& sessionId, std::int64_t generation) {
    if (sessionId.isEmpty() || rebindPendingFor(generation) || peerId_ != peerId) return false;
    sessionId_ = sessionId;
    return true;
}

bool SessionPeerBinding::matches(const std::optional<QString>& peerId, std::int64_t generation) const {
    // Two empty optionals compare equal, so an absent peer must be refused before the comparison.
    if (!peerId || rebindPendingFor(generation)) return false;
    return peerId_ == peerId;
}

bool SessionPeerBinding::matchesSession(const std::optional<QString>& peerId, const std::optional<QString>& sessionId,
                                        std::int64_t generation) const {
    return matches(peerId, generation) && sessionId && sessionId_ == sessionId;
}

bool SessionPeerBinding::adoptFreshAuthenticatedPeer(const QString& peerId, const QString& sessionId) {
    if (peerId.isEmpty() || sessionId.isEmpty() || pendingRebindGeneration_) return false;
    peerId_ = peerId;
    sessionId_ = sessionId;
    return true;
}

}  // namespace lumaris::app
