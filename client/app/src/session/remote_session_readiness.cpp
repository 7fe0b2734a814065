/*
 * Turns transport events and decoded frames into the session's connected, reconnecting and error
 * states. Transport and frame reports may come in either order: readiness_ remembers both, and
 * whichever completes the pair leads to publishMediaReady. A transport that comes up without a
 * frame arms firstFrameTimer_, whose expiry discards that transport. Drops go through
 * onConnectionDropped, which starts a recovery or leaves a running one in charge.
 */
#include "session/remote_session_log.hpp"
#include "session/remote_session_notifier.hpp"

// When the session counts as connected (transport up and decoded video seen), and what a
// transport that drops or shows no video leads to.
namespace lumaris::app {
namespace {

const QString kDecodedFrameSource = QStringLiteral("decoded video frame");

}  // namespace

// Accepts repeated reports for the same transport. Only the first one stops the reconnect timer,
// starts statistics and arms the frame deadline; later ones can merely publish readiness.
void RemoteSessionNotifier::observeTransportConnected(std::int64_t generation, const webrtc::PeerConnection* peer,
                                                      const QString& source) {
    if (!isCurrentPeer(generation, peer) || !readiness_.watches(generation)) return;
    // Must be read before markTransportConnected, which would hide whether this report is the
    // first.
    const bool wasConnected = readiness_.transportConnected();
    const bool frameSeen = readiness_.markTransportConnected(generation);
    if (wasConnected) {
        if (frameSeen) publishMediaReady(generation, peer, source);
        return;
    }
    qCInfo(remoteSessionLog).noquote() << source +
                                              QStringLiteral(
                                                  " transport connected; waiting for the first decoded video frame");
    reconnectTimer_.reset();
    startStatsCollection();
    if (frameSeen) {
        publishMediaReady(generation, peer, source);
        return;
    }
    firstFrameTimer_ =
        clock_.startTimer(kFirstFrameLimit, [this, generation, peer] { onFirstFrameTimeout(generation, peer); });
}

// Every condition is checked again because the timer may fire after the peer was replaced or the
// frame came. Three outcomes follow: outside a recovery it is treated as a drop, in a recovery
// without a host id it ends in Error, and otherwise a new attempt is scheduled with no delay.
void RemoteSessionNotifier::onFirstFrameTimeout(std::int64_t generation, const webrtc::PeerConnection* peer) {
    if (!isCurrentPeer(generation, peer) || !readiness_.watches(generation) || !readiness_.transportConnected() ||
        readiness_.frameSeen()) {
        return;
    }
    qCCritical(remoteSessionLog) << "WebRTC transport connected but no decoded video frame arrived within 15s; "
                                    "replacing the media session";
    readiness_.invalidate();
    firstFrameTimer_.reset();
    stopTransportPolling();
    if (!reconnecting_) {
        onConnectionDropped(generation);
    } else if (!reconnectHostId_) {
        finishReconnect();
        updateState(
            {.status = SessionStatus::Error, .errorMessage = QStringLiteral("Connected transport produced no video")});
    } else {
        updateState({.status = SessionStatus::Reconnecting});
        scheduleReconnectAttempt(generation, std::chrono::milliseconds(0));
    }
}

void RemoteSessionNotifier::publishMediaReady(std::int64_t generation, const webrtc::PeerConnection* peer,
                                              const QString& source) {
    // The claim comes before the status check, so it is made even when the state is already
    // Connected; in that case just the frame deadline is cancelled.
    if (!isCurrentPeer(generation, peer) || !readiness_.claimReady(generation)) return;
    firstFrameTimer_.reset();
    if (state_.status == SessionStatus::Connected) return;
    qCInfo(remoteSessionLog).noquote() << QStringLiteral("WebRTC media ready via ") + source;
    finishReconnect();
    updateState({.status = SessionStatus::Connected});
    services_.connectionManager.notifyWebRtcSessionConnected(hostId());
}

void RemoteSessionNotifier::watchFirstDecodedFrame(std::shared_ptr<webrtc::MediaStreamTrack> track,
                                                   std::int64_t generation, const webrtc::PeerConnection* peer) {
    // Assigning here replaces the watch on an earlier track. The callback carries its generation
    // and peer, so a frame from a replaced connection changes nothing.
    firstFrameWatch_ =
        std::make_unique<FirstDecodedFrameWatch>(std::move(track), this, [this, generation, peer](QSize size) {
            if (!isCurrentPeer(generation, peer)) return;
            // The pointer maps onto the picture from the moment it shows, before any statistics
            // poll has measured it.
            if (remoteFrameSize_.isEmpty() && !size.isEmpty()) remoteFrameSize_ = QSizeF(size);
            if (readiness_.observeDecodedFrame(generation)) publishMediaReady(generation, peer, kDecodedFrameSource);
        });
}

// Records the loss without starting a recovery; that is left to onConnectionDropped.
void RemoteSessionNotifier::observeTransportDisconnected(std::int64_t generation, bool terminal) {
    firstFrameTimer_.reset();
    if (terminal) {
        readiness_.invalidate();
    } else {
        readiness_.markTransportDisconnected(generation);
    }
}

void RemoteSessionNotifier::onConnectionDropped(std::int64_t generation) {
    if (sessionWorkBlocked() || lifecycle_.isClosed() || lifecycle_.generation() != generation) return;
    stopTransportPolling();
    if (reconnecting_) {
        // A drop during recovery neither renews the budget nor shortens a pending delay; a timer
        // is added only when none is waiting.
        if (!reconnectTimer_) scheduleReconnectAttempt(generation, kFirstReconnectDelay);
        return;
    }
    if (!reconnectHostId_) {
        updateState({.status = SessionStatus::Error, .errorMessage = QStringLiteral("Connection lost")});
        return;
    }
    // Set before the state is published and the attempt is scheduled, since attemptReconnect
    // returns at once while this is false.
    reconnecting_ = true;
    budget_.beginRecovery();
    updateState({.status = SessionStatus::Reconnecting});
    scheduleReconnectAttempt(generation, kFirstReconnectDelay);
}

}  // namespace lumaris::app
