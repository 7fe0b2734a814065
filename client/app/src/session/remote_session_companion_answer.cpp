/*
 * Answers the host's companion offer with a peer of its own and connects that peer's events.
 * Candidates that arrive before the remote description is applied are queued and added right after
 * it. The host opens the channel; once it is open, the retry state is cleared, clipboard sync
 * starts if the settings allow it, and the monitor selection is applied again. Peer handlers
 * compare generation and peer pointer with the current ones, so events from a replaced peer are
 * ignored.
 */
#include "session/host_opened_channels.hpp"
#include "session/remote_session_log.hpp"
#include "session/remote_session_notifier.hpp"
#include "session/webrtc_state_text.hpp"

// The answer to the host's clipboard-companion offer (connection id "data"), its candidates, and
// the "clipboard" channel, which speaks the JSON of the reliable input channel.
namespace lumaris::app {
namespace {

const QString kDataConnection = QStringLiteral("data");

}  // namespace

QCoro::Task<> RemoteSessionNotifier::handleDataOffer(QString sdp, QString senderId, QString sessionId,
                                                     std::int64_t generation) {
    const Lifetime lifetime = lifetime_;
    // The lifetime test must stay first: the tests after it read members, which are gone when it
    // has expired.
    const auto stale = [this, lifetime, generation] {
        return lifetime.expired() || sessionWorkBlocked() || lifecycle_.isClosed() ||
               lifecycle_.generation() != generation;
    };
    if (stale()) co_return;
    // Marks the negotiation as under way, also for an offer that no request preceded, so that
    // `startCompanionTransport` does not ask for another one meanwhile.
    companion_.requestPending = true;
    companion_.retryTimer.reset();
    armCompanionOfferTimeout(generation, sessionId);
    // The timer armed above needs no undoing here: when it fires and finds the channel open, it
    // does nothing.
    if (companion_.peer && companionChannelOpen()) {
        qCWarning(remoteSessionLog)
            << "Ignoring duplicate clipboard companion offer: the existing companion transport is open";
        co_return;
    }
    // Cleared before the new peer exists, so that candidates arriving meanwhile are queued. Those
    // already queued are kept, as candidates can overtake the offer they belong to.
    companion_.remoteDescriptionApplied = false;
    companion_.mediaMids = parseIceMediaMids(sdp);
    if (auto replaced = std::exchange(companion_.peer, {})) {
        closeCompanionChannel(std::exchange(companionChannel_, {}));
        // Tracked rather than awaited, so that closing the old peer does not hold up the answer to
        // the new offer.
        tracker_.track(closeAndDisposePeer(std::move(replaced), QStringLiteral("Replaced companion")));
        if (stale()) co_return;
    }

    auto created = services_.peers.createPeerConnection(services_.iceConfiguration());
    std::optional<QString> failure;
    if (!created) failure = QString::fromStdString(created.error().message());
    const PeerHandle peer = created ? PeerHandle(std::move(*created)) : nullptr;
    // A later offer handled during the await below puts its own peer into `companion_.peer`;
    // comparing the pointers reveals that.
    const auto replacedMeanwhile = [this, raw = peer.get()] { return companion_.peer.get() != raw; };
    if (peer) {
        companion_.peer = peer;
        wireCompanionPeerCallbacks(peer, generation, senderId, sessionId);
        // `stale` runs first, because `replacedMeanwhile` reads a member and needs the object
        // alive.
        const auto current = [stale, replacedMeanwhile] { return !stale() && !replacedMeanwhile(); };
        // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
        auto answering =
            answerSideOffer(peer, sdp, senderId, sessionId, kDataConnection, current, [this, peer, current] {
                // Set before the queue is emptied: from here on `handleDataIceCandidate` adds new
                // candidates directly instead of queueing them where nothing would take them out
                // again.
                companion_.remoteDescriptionApplied = true;
                for (const RemoteIceCandidate& candidate : companion_.candidates.take()) {
                    if (!current()) return;
                    addCandidateSafely(*peer, candidate, companion_.mediaMids, kDataConnection);
                }
            });
        const auto answered = co_await std::move(answering);
        if (answered && *answered) qCInfo(remoteSessionLog) << "Clipboard companion transport answer sent";
        // A result without an error ends the work here, whether or not an answer went out; only an
        // error goes on to the failure path.
        if (answered) co_return;
        failure = answered.error();
    }
    companion_.requestPending = false;
    companion_.offerTimer.reset();
    qCCritical(remoteSessionLog).noquote()
        << QStringLiteral(
               "Failed to negotiate GameStream data companion. GameStream video/input is unaffected; "
               "retrying the side path. ") +
               *failure;
    closeCompanionChannel(std::exchange(companionChannel_, {}));
    co_await closeAndDisposePeer(std::exchange(companion_.peer, {}), QStringLiteral("Failed companion"));
    if (!lifetime.expired()) scheduleCompanionRetry();
}

void RemoteSessionNotifier::wireCompanionPeerCallbacks(const PeerHandle& peer, std::int64_t generation,
                                                       const QString& senderId, const QString& sessionId) {
    using webrtc::PeerConnection;
    // The handlers capture the raw pointer for comparison only. Capturing the shared handle would
    // let the peer's own connections keep it alive.
    const PeerConnection* raw = peer.get();
    const auto current = [this, generation, raw] {
        return !sessionWorkBlocked() && !lifecycle_.isClosed() && lifecycle_.generation() == generation &&
               companion_.peer.get() == raw;
    };
    QObject::connect(raw, &PeerConnection::iceCandidate, this,
                     [this, current, generation, senderId, sessionId](const webrtc::IceCandidate& candidate) {
                         // In WebRTC an empty candidate string marks the end of gathering; it is
                         // not passed on.
                         if (!current() || candidate.candidate.empty()) return;
                         std::optional<QString> mid;
                         // A media id that is not blank is sent as it stands; otherwise the line
                         // index serves as text. A blank id with index 0 gives "0", and a
                         // candidate with neither is dropped.
                         if (candidate.sdpMid && !QString::fromStdString(*candidate.sdpMid).trimmed().isEmpty()) {
                             mid = QString::fromStdString(*candidate.sdpMid);
                         } else if (candidate.sdpMLineIndex) {
                             mid = QString::number(*candidate.sdpMLineIndex);
                         }
                         // The receiver must still be the bound peer of this session, or the
                         // candidate would go to a client that the session has left.
                         if (!mid || !binding_.matchesSession(senderId, sessionId, generation)) return;
                         (void)services_.signaling.sendIceCandidate(
                             senderId, QString::fromStdString(candidate.candidate), mid, candidate.sdpMLineIndex,
                             sessionId, kDataConnection);
                     });
    QObject::connect(raw, &PeerConnection::connectionStateChanged, this, [current](webrtc::PeerConnectionState state) {
        if (current())
            qCInfo(remoteSessionLog).noquote()
                << QStringLiteral("Clipboard companion peer state: ") + webRtcStateText(state);
    });
    QObject::connect(
        raw, &PeerConnection::iceConnectionStateChanged, this,
        [this, current, generation, raw](webrtc::IceConnectionState state) {
            if (!current()) return;
            qCInfo(remoteSessionLog).noquote()
                << QStringLiteral("Clipboard companion ICE state: ") + webRtcStateText(state);
            // Only Failed ends the attempt. Disconnected can recover by itself, so it is just
            // logged.
            if (state != webrtc::IceConnectionState::Failed) return;
            qCWarning(remoteSessionLog)
                << "GameStream data companion ICE failed (STUN-only, no relay). GameStream video/input is unaffected; "
                   "retrying the side path.";
            // Passing `raw` ties the retirement to the peer that failed.
            tracker_.track(retireDataCompanionForRetry(generation, raw));
        });
    // The admission record is created once per peer and shared by all calls of this handler, so it
    // counts over the peer's whole life and starts afresh with the next one.
    QObject::connect(raw, &PeerConnection::dataChannelReceived, this,
                     [this, current, generation, raw,
                      opened = std::make_shared<HostOpenedChannels>()](std::shared_ptr<webrtc::DataChannel> channel) {
                         if (!current() || !channel) return;
                         const QString connection = QStringLiteral("clipboard companion");
                         switch (opened->admit(*channel, refusals_, connection)) {
                             case HostOpenedChannels::Admission::Take:
                                 // An admitted channel with another label is not assigned, so it
                                 // never becomes the clipboard transport.
                                 if (channel->label() == "clipboard")
                                     assignClipboardChannel(std::move(channel), generation);
                                 return;
                             case HostOpenedChannels::Admission::Closed:
                                 return;
                             case HostOpenedChannels::Admission::ClosedEndingConnection:
                                 qCWarning(remoteSessionLog).noquote() << HostOpenedChannels::endingReason(connection);
                                 // Here the refusal costs the whole companion, not just the one
                                 // channel: the peer is retired and a retry scheduled.
                                 tracker_.track(retireDataCompanionForRetry(generation, raw));
                                 return;
                         }
                     });
}

void RemoteSessionNotifier::handleDataIceCandidate(RemoteIceCandidate candidate, std::int64_t generation) {
    if (sessionWorkBlocked() || lifecycle_.generation() != generation) return;
    // WebRTC takes remote candidates only after the remote description, so earlier ones wait in
    // the queue that `handleDataOffer` empties.
    if (!companion_.peer || !companion_.remoteDescriptionApplied) {
        companion_.candidates.add(std::move(candidate));
        return;
    }
    addCandidateSafely(*companion_.peer, candidate, companion_.mediaMids, kDataConnection);
}

void RemoteSessionNotifier::assignClipboardChannel(ChannelHandle channel, std::int64_t generation) {
    // Assigned before the handlers are connected, since they act only while their channel is the
    // one stored here.
    companionChannel_ = channel;
    qCInfo(remoteSessionLog) << "Clipboard companion channel assigned";
    const webrtc::DataChannel* raw = channel.get();
    readHostMessages(raw, [this, raw] { return companionChannel_.get() == raw; });
    QObject::connect(raw, &webrtc::DataChannel::stateChanged, this,
                     [this, raw, generation](webrtc::DataChannelState state) {
                         if (companionChannel_.get() != raw) return;
                         qCInfo(remoteSessionLog).noquote()
                             << QStringLiteral("Clipboard companion channel state: ") + webRtcStateText(state);
                         if (state == webrtc::DataChannelState::Open) {
                             onCompanionChannelOpen();
                         } else if (state == webrtc::DataChannelState::Closed) {
                             // A close through `closeCompanionChannel` disconnects this handler
                             // first, so what arrives here is a close from elsewhere, and a retry
                             // follows.
                             tracker_.track(retireDataCompanionForRetry(generation));
                         }
                     });
    // The channel may have opened before the handler was connected; no further change to Open
    // would then be reported.
    if (channel->state() == webrtc::DataChannelState::Open) onCompanionChannelOpen();
}

void RemoteSessionNotifier::onCompanionChannelOpen() {
    // A channel that opened restores the full number of attempts: if it took three and closes
    // later, the retries count from 0 again.
    companion_.attempts = 0;
    companion_.retryTimer.reset();
    companion_.offerTimer.reset();
    // Read at the moment of opening, so a setting changed during the negotiation counts. The
    // monitor selection below is applied again whatever it says.
    const bool clipboardSync = services_.settings.settings().clipboardSync;
    if (gameStreamCompanionFeatures(clipboardSync).contains(GameStreamCompanionFeature::Clipboard))
        startClipboardSync();
    monitors_.reapplySelection();
}

}  // namespace lumaris::app
