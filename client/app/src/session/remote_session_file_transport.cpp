/*
 * Answers the host's offer for a separate file connection and hands its channels to the file code.
 * An offer replaces the previous peer, wires callbacks to the new one, and then sends the answer.
 * ICE candidates that arrive before the remote description is applied wait in file_.candidates and
 * are added right after it. Callbacks and the negotiation compare the peer and generation they
 * began with against the current ones, so events from a replaced peer have no effect.
 */
#include "session/host_opened_channels.hpp"
#include "session/remote_session_log.hpp"
#include "session/remote_session_notifier.hpp"
#include "session/webrtc_state_text.hpp"

// The isolated file transport: a peer connection of its own for file transfer, offered by the
// host under the connection id "file" and answered here.
namespace lumaris::app {
namespace {

const QString kFileConnection = QStringLiteral("file");

}  // namespace

QCoro::Task<> RemoteSessionNotifier::handleFileOffer(QString sdp, QString senderId, QString sessionId,
                                                     std::int64_t generation) {
    if (sessionWorkBlocked() || !isCurrent(lifetime_, generation)) co_return;
    // An open channel wins over a new offer, because replacing the peer would cut off a running
    // transfer. A peer whose channel is missing or not open is replaced.
    if (file_.peer && file_.channel && file_.channel->state() == webrtc::DataChannelState::Open) {
        qCWarning(remoteSessionLog) << "Ignoring duplicate file-transport offer: the existing file transport is open "
                                       "and may be carrying a transfer";
        co_return;
    }
    const Lifetime lifetime = lifetime_;
    // Lowered before the first suspension, so candidates for the new offer are queued instead of
    // being added to a peer that has no remote description yet.
    file_.remoteDescriptionApplied = false;
    file_.mediaMids = parseIceMediaMids(sdp);
    // The old peer leaves file_ before it is closed, so its callbacks already fail their identity
    // check while it shuts down.
    if (auto replaced = std::exchange(file_.peer, {}))
        tracker_.track(closeAndDisposePeer(std::move(replaced), QStringLiteral("Replaced file")));

    auto created = services_.peers.createPeerConnection(services_.iceConfiguration());
    std::optional<QString> failure;
    if (!created) failure = QString::fromStdString(created.error().message());
    const PeerHandle peer = created ? PeerHandle(std::move(*created)) : nullptr;
    // The peer is compared by address as well as by generation, because a second offer within the
    // same generation can replace it while this one is still being answered.
    const auto stillCurrent = [this, lifetime, generation, raw = peer.get()] {
        return isCurrent(lifetime, generation) && !sessionWorkBlocked() && file_.peer.get() == raw;
    };
    if (peer) {
        file_.peer = peer;
        file_.active = true;
        // Wired before answering, so that candidates and channels which appear during the
        // negotiation are not missed.
        wireFilePeerCallbacks(peer, generation, senderId, sessionId);
        // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
        auto answering = answerSideOffer(peer, sdp, senderId, sessionId, kFileConnection, stillCurrent, [this, peer] {
            // The flag goes up before the queue is drained; from then on handleFileIceCandidate
            // adds candidates directly, and those taken here are the ones that came too early.
            file_.remoteDescriptionApplied = true;
            for (const RemoteIceCandidate& candidate : file_.candidates.take()) {
                addCandidateSafely(*peer, candidate, file_.mediaMids, kFileConnection);
            }
        });
        const auto answered = co_await std::move(answering);
        if (answered && *answered) qCInfo(remoteSessionLog) << "Isolated file transport answer sent";
        // A result without an error ends here even when it is false: the answer was not reported
        // as sent, but nothing failed that needs cleaning up.
        if (answered) co_return;
        failure = answered.error();
    }
    file_.active = false;
    // Both ways to this point, a peer that could not be created and an answer with an error, have
    // filled failure, so it can be dereferenced.
    qCCritical(remoteSessionLog).noquote()
        << QStringLiteral("Failed to negotiate isolated file transport: ") + *failure;
    tracker_.track(closeAndDisposePeer(std::exchange(file_.peer, {}), QStringLiteral("Failed file")));
}

void RemoteSessionNotifier::wireFilePeerCallbacks(const PeerHandle& peer, std::int64_t generation,
                                                  const QString& senderId, const QString& sessionId) {
    using webrtc::PeerConnection;
    // The callbacks hold a bare pointer for comparison instead of a PeerHandle; a handle stored in
    // the peer's own connections would keep the peer alive.
    const PeerConnection* raw = peer.get();
    const auto current = [this, generation, raw] {
        return !sessionWorkBlocked() && lifecycle_.generation() == generation && file_.peer.get() == raw;
    };
    QObject::connect(raw, &PeerConnection::connectionStateChanged, this, [current](webrtc::PeerConnectionState state) {
        if (current())
            qCInfo(remoteSessionLog).noquote() << QStringLiteral("File peer state: ") + webRtcStateText(state);
    });
    QObject::connect(
        raw, &PeerConnection::iceConnectionStateChanged, this, [current](webrtc::IceConnectionState state) {
            if (current())
                qCInfo(remoteSessionLog).noquote() << QStringLiteral("File ICE state: ") + webRtcStateText(state);
        });
    QObject::connect(
        raw, &PeerConnection::iceCandidate, this,
        [this, current, generation, senderId, sessionId](const webrtc::IceCandidate& candidate) {
            // Local candidates go out only while host, session and generation still match the
            // binding, so a candidate of an earlier session is not sent to the host of a later
            // one.
            if (!current() || candidate.candidate.empty() ||
                !binding_.matchesSession(senderId, sessionId, generation)) {
                return;
            }
            const auto mid = candidate.sdpMid ? std::optional(QString::fromStdString(*candidate.sdpMid)) : std::nullopt;
            (void)services_.signaling.sendIceCandidate(senderId, QString::fromStdString(candidate.candidate), mid,
                                                       candidate.sdpMLineIndex, sessionId, kFileConnection);
        });
    // The HostOpenedChannels object is made once per wired peer and shared by later calls of this
    // handler, so admission is judged over all channels of that peer and starts afresh with the
    // next one.
    QObject::connect(
        raw, &PeerConnection::dataChannelReceived, this,
        [this, current, opened = std::make_shared<HostOpenedChannels>()](std::shared_ptr<webrtc::DataChannel> channel) {
            if (!current() || !channel) return;
            // Admission has three outcomes: use the channel, drop this one and keep the peer, or
            // give up the whole peer.
            switch (opened->admit(*channel, refusals_, kFileConnection)) {
                case HostOpenedChannels::Admission::Take:
                    break;
                case HostOpenedChannels::Admission::Closed:
                    return;
                case HostOpenedChannels::Admission::ClosedEndingConnection:
                    qCWarning(remoteSessionLog).noquote() << HostOpenedChannels::endingReason(kFileConnection);
                    file_.active = false;
                    // Taking the peer out of file_ also makes current() false, so further channels
                    // from it are ignored.
                    tracker_.track(closeAndDisposePeer(std::exchange(file_.peer, {}), QStringLiteral("Ended file")));
                    return;
            }
            // Both labels lead to the same assignment, and the channel that arrives last is the
            // one held in file_.channel.
            if (channel->label() != "file" && channel->label() != "file-bulk") return;
            file_.channel = channel;
            assignFileChannel(std::move(channel), true);
        });
}

void RemoteSessionNotifier::handleFileIceCandidate(RemoteIceCandidate candidate, std::int64_t generation) {
    if (sessionWorkBlocked() || lifecycle_.generation() != generation) return;
    // Two cases wait in the queue: the candidate came before its offer, or the offer is still
    // being applied.
    if (!file_.peer || !file_.remoteDescriptionApplied) {
        file_.candidates.add(std::move(candidate));
        return;
    }
    addCandidateSafely(*file_.peer, candidate, file_.mediaMids, kFileConnection);
}

}  // namespace lumaris::app
