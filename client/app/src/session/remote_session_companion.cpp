/*
 * Requests the companion through signaling, limits how long each attempt may take, and tears it
 * down for a retry or for good. `startCompanionTransport` sends a request and arms the offer
 * timer; a timeout or a lost peer goes through `retireDataCompanionForRetry` to
 * `scheduleCompanionRetry`, which calls the start again while attempts remain. Timers remember the
 * generation and session they were armed under and do nothing once either has changed.
 */
#include "session/remote_session_log.hpp"
#include "session/remote_session_notifier.hpp"

// The clipboard companion beside a GameStream session: the viewer asks the host for it, retries
// on a fixed schedule while no channel opens, and retires it without ever touching the
// GameStream session, which carries video, audio and input on its own.
namespace lumaris::app {

bool RemoteSessionNotifier::companionChannelOpen() const {
    return companionChannel_ && companionChannel_->state() == webrtc::DataChannelState::Open;
}

bool RemoteSessionNotifier::startCompanionForAcceptedGameStream(const QString& hostId, const QString& sessionId) {
    // With companion mode already on, the adoption below restarts the attempts itself, so a direct
    // start is needed only when the mode was off.
    const bool wanted = companionMode_;
    if (!adoptFreshGameStreamSession(hostId, sessionId)) return false;
    if (!wanted) startCompanionTransport();
    return true;
}

bool RemoteSessionNotifier::adoptFreshGameStreamSession(const QString& hostId, const QString& sessionId) {
    // The binding has to accept the peer before anything else changes: a refusal leaves the state
    // as it was, and the retry armed below reads the session id from the new binding.
    if (sessionWorkBlocked() || !binding_.adoptFreshAuthenticatedPeer(hostId, sessionId)) return false;
    finishReconnect();
    if (companionMode_) resetCompanionAttemptsForFreshSession();
    updateState({.status = SessionStatus::Connected});
    return true;
}

void RemoteSessionNotifier::ensureSideTransportSignaling() {
    // Generation 0 means that none has begun. The queue is reset only together with a new
    // generation, and an existing subscription is kept.
    if (lifecycle_.generation() == 0 && lifecycle_.beginGeneration()) resetSignalingQueue();
    if (!signalingMessages_) subscribeToSignaling(lifecycle_.generation());
}

void RemoteSessionNotifier::startCompanionTransport() {
    if (sessionWorkBlocked()) return;
    // Set before the early returns, because the retry and timeout callbacks do nothing while the
    // mode is off, and the setting watch should exist even when no request goes out now.
    companionMode_ = true;
    watchCompanionClipboardSetting();
    if (companion_.requestPending || companionChannelOpen()) return;
    if (companion_.attempts >= kGameStreamCompanionMaxAttempts) {
        qCWarning(remoteSessionLog) << "GameStream data companion retry limit reached";
        return;
    }
    if (!services_.signaling.isConnected()) {
        qCWarning(remoteSessionLog)
            << "GameStream data companion deferred: signaling is not connected. GameStream video/input is unaffected.";
        scheduleCompanionRetry();
        return;
    }
    ensureSideTransportSignaling();
    companion_.requestPending = true;
    // Read after `ensureSideTransportSignaling`, which may have begun a new generation; an older
    // number would make the offer timeout ignore itself.
    const std::int64_t generation = lifecycle_.generation();
    const auto host = boundHostId();
    const auto session = boundSessionId();
    std::expected<void, QString> requested =
        std::unexpected(QStringLiteral("Data companion has no accepted session epoch"));
    if (host && session && !session->isEmpty()) {
        // This attempt takes the place of a waiting retry. The slot must also be empty for a
        // failure below to arm the next timer, since `scheduleCompanionRetry` returns while one
        // exists.
        companion_.retryTimer.reset();
        requested = executeGameStreamCompanionAttempt(
            companion_.attempts, [this](int count) { companion_.attempts = count; },
            [&]() -> std::expected<void, QString> {
                if (const auto sent = services_.signaling.startDataTransport(*host, *session); !sent)
                    return std::unexpected(sent.error().message);
                return {};
            });
    }
    if (requested) {
        // `session` can be dereferenced here: `requested` starts as an error and turns into
        // success only inside the branch that checked it.
        armCompanionOfferTimeout(generation, *session);
        qCInfo(remoteSessionLog).noquote()
            << QStringLiteral("Requested GameStream data companion from %1 (attempt %2/%3)")
                   .arg(*host)
                   .arg(companion_.attempts)
                   .arg(kGameStreamCompanionMaxAttempts);
        return;
    }
    // While this flag is set, `startCompanionTransport` returns early, so a failed request has to
    // clear it.
    companion_.requestPending = false;
    qCCritical(remoteSessionLog).noquote()
        << QStringLiteral("Failed to request GameStream data companion. GameStream video/input is unaffected. ") +
               requested.error();
    scheduleCompanionRetry();
}

void RemoteSessionNotifier::scheduleCompanionRetry(bool immediate) {
    // At most one retry waits at a time; a second call, even an immediate one, leaves the first
    // timer and its delay alone.
    if (companion_.retryTimer) return;
    const std::int64_t generation = lifecycle_.generation();
    const auto session = boundSessionId();
    if (!companionMode_ || disposed_ || lifecycle_.isClosed() || !session || session->isEmpty() ||
        companionChannelOpen() || companion_.attempts >= kGameStreamCompanionMaxAttempts ||
        !services_.signaling.isConnected()) {
        return;
    }
    const auto delay = immediate ? std::chrono::milliseconds(0) : gameStreamCompanionRetryDelay(companion_.attempts);
    companion_.retryTimer = clock_.startTimer(delay, [this, generation, session] {
        // Held in a local so that the handle lives until the callback returns, even though the
        // start below resets the member.
        const auto fired = std::move(companion_.retryTimer);
        // Conditions are tested again because they may have changed during the delay: a timer
        // armed in generation 3 that fires in generation 4 does nothing.
        if (!companionMode_ || sessionWorkBlocked() || lifecycle_.isClosed() || lifecycle_.generation() != generation ||
            boundSessionId() != session || companionChannelOpen()) {
            return;
        }
        companion_.requestPending = false;
        startCompanionTransport();
    });
}

void RemoteSessionNotifier::armCompanionOfferTimeout(std::int64_t generation, QString sessionId) {
    // Armed on the request and again when the offer arrives, which replaces the timer and restarts
    // the full period. It covers the time until the channel opens, not just until the offer.
    companion_.offerTimer = clock_.startTimer(kGameStreamCompanionOfferTimeout, [this, generation, sessionId] {
        const auto fired = std::move(companion_.offerTimer);
        if (!companionMode_ || sessionWorkBlocked() || lifecycle_.isClosed() || lifecycle_.generation() != generation ||
            boundSessionId() != sessionId || companionChannelOpen()) {
            return;
        }
        qCWarning(remoteSessionLog) << "GameStream data companion timed out before channel open";
        tracker_.track(retireDataCompanionForRetry(generation));
    });
}

// Leaves `attempts` and `retryTimer` alone, so a retired attempt still counts towards the limit.
void RemoteSessionNotifier::forgetCompanionNegotiation() {
    companion_.offerTimer.reset();
    companion_.requestPending = false;
    companion_.remoteDescriptionApplied = false;
    companion_.mediaMids.clear();
    companion_.candidates.clear();
}

std::pair<RemoteSessionNotifier::ChannelHandle, RemoteSessionNotifier::PeerHandle>
RemoteSessionNotifier::detachCompanionForCleanup() {
    // Both members are empty before the close begins, so handlers that compare their own pointer
    // with them no longer match.
    return {std::exchange(companionChannel_, {}), std::exchange(companion_.peer, {})};
}

// The engine only queues a channel's close, which cannot fail.
void RemoteSessionNotifier::closeCompanionChannel(const ChannelHandle& channel) {
    if (!channel) return;
    // Disconnected first, or the Closed state of this deliberate close would reach the state
    // handler and retire the companion once more.
    QObject::disconnect(channel.get(), nullptr, this, nullptr);
    channel->close();
}

QCoro::Task<> RemoteSessionNotifier::retireDataCompanionForRetry(std::int64_t generation,
                                                                 const webrtc::PeerConnection* expectedPeer) {
    // `expectedPeer` limits the call to one peer, so a late report about a replaced peer leaves
    // its successor alone; null accepts whichever is current. It is only compared, never
    // dereferenced.
    if (!companionMode_ || sessionWorkBlocked() || lifecycle_.isClosed() || lifecycle_.generation() != generation ||
        (expectedPeer != nullptr && expectedPeer != companion_.peer.get())) {
        co_return;
    }
    const Lifetime lifetime = lifetime_;
    forgetCompanionNegotiation();
    auto [channel, peer] = detachCompanionForCleanup();
    closeCompanionChannel(channel);
    co_await closeAndDisposePeer(std::move(peer), QStringLiteral("Retried data companion"));
    if (!lifetime.expired()) scheduleCompanionRetry();
}

void RemoteSessionNotifier::resetCompanionAttemptsForFreshSession() {
    if (sessionWorkBlocked()) return;
    companion_.attempts = 0;
    companion_.retryTimer.reset();
    companion_.offerTimer.reset();
    companion_.requestPending = false;
    // An old peer or channel is closed first and the retry follows from there, after the regular
    // delay for zero attempts; with nothing to close, the delay is zero.
    if (companion_.peer || companionChannel_) {
        tracker_.track(retireDataCompanionForRetry(lifecycle_.generation()));
    } else {
        scheduleCompanionRetry(true);
    }
}

QCoro::Task<> RemoteSessionNotifier::stopCompanionTransport() {
    // Cleared first, so that a timer or retirement that runs during the teardown finds the mode
    // off and schedules nothing.
    companionMode_ = false;
    companion_.attempts = 0;
    companion_.retryTimer.reset();
    stopCompanionClipboardSync();
    forgetCompanionNegotiation();
    auto [channel, peer] = detachCompanionForCleanup();
    closeCompanionChannel(channel);
    co_await closeAndDisposePeer(std::move(peer), QStringLiteral("Clipboard companion"));
}

void RemoteSessionNotifier::watchCompanionClipboardSetting() {
    // A pending request counts as started, so the watch can tell that one is under way before a
    // channel exists. `transport` hands out the channel in whatever state it is, unlike
    // `clipboardTransport`, which wants it open.
    clipboard_.watchClipboardSettingForCompanion(
        {.companionStarted = [this] { return companion_.requestPending || companionChannel_ != nullptr; },
         .startCompanionTransport = [this] { startCompanionTransport(); },
         .transport = [this] { return companionChannel_; }});
}

void RemoteSessionNotifier::stopCompanionClipboardSync() {
    clipboard_.releaseClipboardSettingWatch();
    clipboard_.stopClipboardSync();
}

}  // namespace lumaris::app
