#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace lumaris::app {

// Binds a viewer session to the one host peer and signaling session id whose messages it may
// accept. During a reconnect of lifecycle generation g a rebind window is open: nobody matches
// for g until `bind` adopts the peer that answered. Generations are those of SessionLifecycleGate.
class SessionPeerBinding {
public:
    // `peerId` is the host's device id, `sessionId` the id the signaling client last accepted for it.
    SessionPeerBinding(std::optional<QString> peerId, std::optional<QString> sessionId)
        : peerId_(std::move(peerId)), sessionId_(std::move(sessionId)) {}

    // Opens a rebind window for `generation` and forgets the session id.
    void beginRebind(std::int64_t generation);
    // Adopts `peerId` during the rebind window of `generation`, which it closes.
    bool bind(const QString& peerId, std::int64_t generation);
    // Records the session id once the peer is known.
    bool bindSession(const QString& peerId, const QString& sessionId, std::int64_t generation);
    // May a message from `peerId` be accepted?
    bool matches(const std::optional<QString>& peerId, std::int64_t generation) const;
    // May a message from `peerId` for `sessionId` be accepted?
    bool matchesSession(const std::optional<QString>& peerId, const std::optional<QString>& sessionId,
                        std::int64_t generation) const;
    // Takes over the peer and session of a fresh authorisation, unless any rebind window is open.
    bool adoptFreshAuthenticatedPeer(const QString& peerId, const QString& sessionId);

    const std::optional<QString>& peerId() const { return peerId_; }
    const std::optional<QString>& sessionId() const { return sessionId_; }
    std::optional<std::int64_t> pendingRebindGeneration() const { return pendingRebindGeneration_; }

private:
    bool rebindPendingFor(std::int64_t generation) const { return pendingRebindGeneration_ == generation; }

    std::optional<QString> peerId_;
    std::optional<QString> sessionId_;
    std::optional<std::int64_t> pendingRebindGeneration_;
};

}  // namespace lumaris::app
