/*
 * Runs the recovery loop: a timer starts an attempt, the attempt opens a new generation, cleans
 * up, builds a peer and repeats the direct-connect exchange, and a further timer follows if no
 * transport is up. reconnecting_ marks the recovery as active and budget_ limits its attempts.
 * Generation and lifetime are tested again after suspension points, because the session may be
 * closed, replaced or destroyed meanwhile. Success is not reported by the exchange itself; the
 * readiness code ends the recovery through finishReconnect.
 */
#include "session/remote_session_log.hpp"
#include "session/remote_session_notifier.hpp"

// Replacing a dropped transport: each attempt is a fresh, authenticated direct-connect exchange
// with a new peer connection, at most six per recovery.
namespace lumaris::app {

// There is one timer slot, so a new schedule replaces a waiting one.
void RemoteSessionNotifier::scheduleReconnectAttempt(std::int64_t generation, std::chrono::milliseconds delay) {
    reconnectTimer_ = clock_.startTimer(delay, [this, generation] {
        // An empty slot tells onConnectionDropped that no attempt is waiting, so it has to be
        // cleared before the attempt runs.
        reconnectTimer_.reset();
        tracker_.track(attemptReconnect(generation));
    });
}

// Keeps attempts from overlapping. A caller that finds one in flight waits for it and returns
// without starting its own.
QCoro::Task<> RemoteSessionNotifier::attemptReconnect(std::int64_t generation) {
    if (!reconnecting_ || sessionWorkBlocked() || !isCurrent(lifetime_, generation)) co_return;
    if (const auto flight = attemptFlight_) {
        co_await flight->wait();
        co_return;
    }
    const Lifetime lifetime = lifetime_;
    // Held locally as well as in the member, so waiters can still be released if the session is
    // destroyed during the attempt.
    const auto flight = std::make_shared<AsyncEvent>();
    attemptFlight_ = flight;
    co_await tracker_.track(runReconnectAttempt(generation));
    // The lifetime test must come first, as the member may no longer exist. The identity test
    // spares an event that a later attempt stored.
    if (!lifetime.expired() && attemptFlight_ == flight) attemptFlight_.reset();
    flight->set();
}

QCoro::Task<> RemoteSessionNotifier::runReconnectAttempt(std::int64_t generation) {
    if (!reconnecting_ || sessionWorkBlocked() || lifecycle_.generation() != generation) co_return;
    if (state_.status == SessionStatus::Connected) {
        finishReconnect();
        co_return;
    }
    if (!reconnectHostId_) {
        reconnecting_ = false;
        updateState({.status = SessionStatus::Error, .errorMessage = QStringLiteral("Connection lost")});
        co_return;
    }
    // With six attempts allowed, the seventh claim fails and ends the recovery. finishReconnect
    // renews the budget, so a later retryReconnect starts with a full one.
    if (!budget_.claimAttempt()) {
        finishReconnect();
        updateState(
            {.status = SessionStatus::Error, .errorMessage = QStringLiteral("Reconnection failed — tap to try again")});
        co_return;
    }
    qCWarning(remoteSessionLog).noquote() << QStringLiteral("Reconnect attempt %1/%2 to %3")
                                                 .arg(budget_.attemptsMade())
                                                 .arg(WebRtcReconnectAttemptBudget::kMaximumAttempts)
                                                 .arg(*reconnectHostId_);
    retireFreshPeerAuthorization();
    // The new generation makes work tagged with the old one stale. If generation 4 gave way to 5,
    // callbacks still carrying 4 would fail their checks, and the follow-up timer must therefore
    // carry 5.
    const auto next = lifecycle_.beginGeneration();
    if (!next) co_return;
    const std::int64_t attempt = *next;
    binding_.beginRebind(attempt);
    resetSignalingQueue();

    const Lifetime lifetime = lifetime_;
    co_await reconnectExchange(attempt);
    if (lifetime.expired()) co_return;
    if (!reconnecting_ || sessionWorkBlocked() || lifecycle_.generation() != attempt ||
        state_.status == SessionStatus::Connected) {
        co_return;
    }
    // Once the new transport is up, readiness ends the reconnect; otherwise try again.
    if (!(readiness_.watches(attempt) && readiness_.transportConnected())) {
        // Also reached after a successful exchange whose transport is still connecting. The timer
        // then acts as a deadline, which observeTransportConnected cancels when the transport
        // comes up.
        scheduleReconnectAttempt(attempt, kNextReconnectDelay);
    }
}

// Returns no result: failures are logged and runReconnectAttempt decides from readiness whether to
// go on.
QCoro::Task<> RemoteSessionNotifier::reconnectExchange(std::int64_t attempt) {
    const Lifetime lifetime = lifetime_;
    const auto warn = [](const QString& prefix, const QString& error) {
        qCWarning(remoteSessionLog).noquote() << prefix + error;
    };
    const bool cleaned = co_await cleanupWithin(kCleanupLimit, kCleanupTimedOut);
    if (lifetime.expired()) co_return;
    if (!cleaned) {
        warn(QStringLiteral("Reconnect attempt error: "), QStringLiteral("Connection cleanup timed out"));
        co_return;
    }
    if (reconnecting_ && isCurrent(lifetime, attempt)) {
        updateState({.status = SessionStatus::Reconnecting, .cursorEmbeddedInVideo = false});
        if (const auto created = createPeerConnection(attempt); !created) {
            warn(QStringLiteral("Reconnect attempt error: "), created.error());
            co_return;
        }
    }
    if (!isCurrent(lifetime, attempt)) co_return;
    // Subscribing precedes the request, so signaling that arrives while the exchange is pending
    // reaches this attempt.
    subscribeToSignaling(attempt);
    const auto invalidated = std::make_shared<AsyncEvent>();
    attemptInvalidated_ = invalidated;
    const QString oldHost = binding_.peerId().value_or(QString());
    // Shared with the acceptance callback, which fills it while this coroutine is suspended and
    // may hold it longer than the coroutine runs.
    auto accepted = std::make_shared<std::optional<std::pair<QString, QString>>>();

    ReconnectDirectConnectOptions options{
        .timeout = kReconnectExchangeLimit,
        .reuseExistingWebRtcSession = true,
        .attemptIsCurrent = [this, lifetime,
                             attempt] { return isCurrent(lifetime, attempt) && reconnecting_ && !disposed_; },
        .attemptInvalidated = invalidated,
        .onHostResolved =
            [this, lifetime, attempt, oldHost](const QString& host) {
                if (!isCurrent(lifetime, attempt) || !binding_.bind(host, attempt)) return;
                qCInfo(remoteSessionLog).noquote()
                    << QStringLiteral("Reconnect authenticated fresh peer binding: %1 -> %2 (generation=%3)")
                           .arg(oldHost, host)
                           .arg(attempt);
            },
        .onAuthorizationAccepted = [accepted](const QString& host,
                                              const QString& session) { *accepted = std::pair(host, session); }};
    const QString deviceId = *reconnectHostId_;
    const QString pin = reconnectPin_.value_or(QString());
    const QString codec = services_.settings.settings().preferredCodec;
    const auto result =
        co_await services_.directConnect.directConnectToDevice(deviceId, pin, codec, std::move(options));
    if (lifetime.expired()) co_return;
    // Clears only this attempt's own event; a newer attempt may have stored another.
    if (attemptInvalidated_ == invalidated) attemptInvalidated_.reset();
    if (!isCurrent(lifetime, attempt)) co_return;
    if (!result) {
        warn(result.error().timedOut ? QStringLiteral("Reconnect request timed out: ")
                                     : QStringLiteral("Reconnect attempt error: "),
             result.error().message);
        co_return;
    }
    // onHostResolved must already have bound the very host that the exchange returned, and the
    // rebind begun for this attempt must be finished.
    if (binding_.peerId() != *result || binding_.pendingRebindGeneration() == attempt) {
        warn(QStringLiteral("Reconnect attempt error: "),
             QStringLiteral("Reconnect host identity was not bound before SDP"));
        co_return;
    }
    // The order matters: bindSession runs only after the accepted host equals the result. An
    // acceptance from host A with a result of host B leaves the session unbound.
    const bool sessionBound =
        *accepted && (*accepted)->first == *result && binding_.bindSession(*result, (*accepted)->second, attempt);
    if (!sessionBound) {
        warn(QStringLiteral("Reconnect attempt error: "),
             QStringLiteral("Reconnect acceptance did not include a current session epoch"));
    }
}

// Publishes no state, so callers set Connected or Error themselves afterwards.
void RemoteSessionNotifier::finishReconnect() {
    reconnecting_ = false;
    budget_.beginRecovery();
    reconnectTimer_.reset();
}

// Starts a recovery on request, without the usual first delay. It does nothing while one is
// running, so repeated calls cannot renew that recovery's budget.
void RemoteSessionNotifier::retryReconnect() {
    if (sessionWorkBlocked() || !reconnectHostId_ || reconnecting_) return;
    reconnecting_ = true;
    budget_.beginRecovery();
    reconnectTimer_.reset();
    updateState({.status = SessionStatus::Reconnecting});
    scheduleReconnectAttempt(lifecycle_.generation(), std::chrono::milliseconds(0));
}

}  // namespace lumaris::app
