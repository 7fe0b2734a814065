/*
 * Prepares a connection that listens before the host has been asked, and ties it to the host and
 * session that are later agreed. The expected order is prepare, bind the host, then complete with
 * the session, or cancel at some point before completion. The authorization object is the caller's
 * ticket: it counts while it is the pending one, is active and carries the current generation. A
 * newer prepare retires the older ticket, so late calls made with that one are turned down.
 */
#include "session/remote_session_notifier.hpp"

// A session prepared for a fresh WebRTC exchange that the connection manager asks a host for
// (the WebRTC fall-back of a GameStream connection): it listens under a new generation before
// the host is asked, and binds the host and session that the exchange authorises.
namespace lumaris::app {

void RemoteSessionNotifier::retireFreshPeerAuthorization() {
    if (const auto authorization = std::exchange(pendingAuthorization_, {})) authorization->retire();
}

QCoro::Task<std::expected<RemoteSessionNotifier::PreparedAuthorization, QString>>
RemoteSessionNotifier::prepareFreshWebRtcAuthorization() {
    const QString closing = QStringLiteral("Remote session is closing");
    if (sessionWorkBlocked()) co_return std::unexpected(closing);
    const Lifetime lifetime = lifetime_;
    // A loop, because another connect may have begun while this one waited; the flight is read
    // again after each wait.
    while (const auto connecting = connectFlight_) {
        co_await connecting->wait();
        if (lifetime.expired() || sessionWorkBlocked()) co_return std::unexpected(closing);
    }
    retireFreshPeerAuthorization();
    const auto generation = lifecycle_.beginGeneration();
    if (!generation) co_return std::unexpected(closing);
    // Binding and queue are reset under the new generation before connecting, so nothing from the
    // previous session is taken for this one.
    binding_.beginRebind(*generation);
    resetSignalingQueue();
    const auto authorization = std::make_shared<FreshPeerAuthorization>(*generation);
    pendingAuthorization_ = authorization;
    const auto flight = std::make_shared<AsyncEvent>();
    // Published before the connect starts, so a concurrent prepare finds it and waits.
    connectFlight_ = flight;
    co_await tracker_.track(runConnect(*generation, flight));
    if (lifetime.expired()) co_return std::unexpected(closing);
    // The connect can return after being superseded, so ownership is checked again together with
    // the peer, the message subscription and the recorded failure.
    const bool prepared =
        ownsFreshPeerAuthorization(authorization) && peer_ && static_cast<bool>(signalingMessages_) && !connectFailure_;
    if (!prepared) {
        co_await cancelFreshWebRtcAuthorization(authorization);
        co_return std::unexpected(QStringLiteral("WebRTC listener could not be prepared"));
    }
    co_return PreparedAuthorization{authorization};
}

bool RemoteSessionNotifier::ownsFreshPeerAuthorization(const Authorization& authorization) const {
    // The ticket is compared by pointer, so another object with the same generation number does
    // not pass.
    return authorization && authorization->isActive() && authorization == pendingAuthorization_ &&
           !lifecycle_.isClosed() && lifecycle_.generation() == authorization->generation() && !sessionWorkBlocked();
}

bool RemoteSessionNotifier::bindFreshWebRtcAuthorizationHost(const Authorization& authorization,
                                                             const QString& hostId) {
    return ownsFreshPeerAuthorization(authorization) && binding_.bind(hostId, authorization->generation());
}

bool RemoteSessionNotifier::completeFreshWebRtcAuthorization(const Authorization& authorization, const QString& hostId,
                                                             const QString& sessionId) {
    // Ownership comes first, so a stale ticket cannot alter the binding; the session is then bound
    // and read back for confirmation.
    if (!ownsFreshPeerAuthorization(authorization) ||
        !binding_.bindSession(hostId, sessionId, authorization->generation()) ||
        !binding_.matchesSession(hostId, sessionId, authorization->generation())) {
        return false;
    }
    // Consumed, not retired, and the generation stays as it is, so the prepared connection carries
    // on as the session.
    authorization->consume();
    pendingAuthorization_.reset();
    return true;
}

QCoro::Task<> RemoteSessionNotifier::cancelFreshWebRtcAuthorization(Authorization authorization) {
    // A ticket that is no longer pending changes nothing, so a late cancel cannot tear down a
    // newer attempt.
    if (!authorization || authorization != pendingAuthorization_) co_return;
    retireFreshPeerAuthorization();
    // Moving to a new generation makes work started under the old one stale before the cleanup is
    // awaited. If another generation has already begun, it is left alone.
    if (!lifecycle_.isClosed() && lifecycle_.generation() == authorization->generation()) {
        (void)lifecycle_.beginGeneration();
    }
    const QString failed = QStringLiteral("Fresh WebRTC authorization cleanup failed: ");
    const QString timedOut = failed + QStringLiteral("timed out");
    co_await cleanupWithin(kCleanupLimit, timedOut, failed);
}

}  // namespace lumaris::app
