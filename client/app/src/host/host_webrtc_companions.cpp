/*
 * Runs the extra peer connections that carry files or the clipboard, each owned by one viewer at a
 * time. Starting claims the owner first, then creates the peer and channel, wires their signals
 * and sends an offer; the viewer's answer and candidates are applied to the same slot later.
 * Generation, session and peer can change during a wait, so steps compare them again before they
 * touch shared state. closeCompanion empties owner, channel, peer and candidates together, which
 * is what makes those comparisons reliable.
 */
#include <QCoroFuture>

#include "core/task_start.hpp"
#include "host/host_service_log.hpp"
#include "host/host_viewer_opened_channels.hpp"
#include "host/host_viewer_service.hpp"
#include "host/host_webrtc_configuration.hpp"
#include "host/host_webrtc_transport.hpp"

// The clipboard and file companions a GameStream viewer asks for beside its native session.
// A failure here never touches the GameStream session or the main connection.
namespace lumaris::app {

namespace {

// Both tables in companionTexts fill this by position, so a reordered or added field must be
// changed there too. belongsTo takes the owner as its first argument and the refused viewer as its
// second. answerFailed and candidateFailed must end in a colon and a space: callers append the
// detail to the full text and use chopped(2) to get the fixed text without it.
struct CompanionTexts {
    QString connectionId;
    QString alreadyExists;
    QString belongsTo;
    // The fixed text under which requests of other viewers are counted.
    QString belongsToAnother;
    QString closeReason;
    // Names the companion in the log lines of its own close.
    QString closeLabel;
    QString started;
    QString failed;
    QString answerFailed;
    QString candidateFailed;
};

// The tables are function statics, so the returned reference stays valid across the suspensions of
// the coroutines that hold it.
const CompanionTexts& companionTexts(HostCompanionTransport transport) {
    static const CompanionTexts file{
        QStringLiteral("file"),
        QStringLiteral("File-only transport already exists; ignoring re-request"),
        QStringLiteral("File-only transport belongs to %1; secondary viewer %2 remains media/input only"),
        QStringLiteral("File-only transport belongs to another viewer"),
        QStringLiteral("stale file transport"),
        QStringLiteral("file transport"),
        QStringLiteral("Started file-only transport offer for %1"),
        QStringLiteral("Failed to start the file-only transport; the GameStream session is unaffected"),
        QStringLiteral("Failed to apply the file transport answer: "),
        QStringLiteral("Failed to add a file transport ICE candidate: "),
    };
    static const CompanionTexts data{
        QStringLiteral("data"),
        QStringLiteral("Data-only transport already exists; ignoring re-request"),
        QStringLiteral("Data-only transport belongs to %1; secondary viewer %2 remains media/input only"),
        QStringLiteral("Data-only transport belongs to another viewer"),
        QStringLiteral("stale data transport"),
        QStringLiteral("data transport"),
        QStringLiteral("Started clipboard companion transport offer for %1"),
        QStringLiteral("Failed to start the clipboard companion transport; the GameStream session is unaffected"),
        QStringLiteral("Failed to apply the clipboard companion answer: "),
        QStringLiteral("Failed to add a clipboard companion ICE candidate: "),
    };
    return transport == HostCompanionTransport::File ? file : data;
}

}  // namespace

// Stores the channel and, for the file companion only, tells the file handler, also when the
// channel becomes null. The owner is read at the moment of the call, so it must be set before a
// channel is assigned and still be set when the channel is cleared. The clipboard handler learns
// of its channel from the state signal in watchCompanion instead.
void HostWebRtcTransport::assignChannel(HostCompanionTransport transport,
                                        std::shared_ptr<webrtc::DataChannel> channel) {
    channelField(transport) = std::move(channel);
    if (transport == HostCompanionTransport::File && handlers_.fileChannel) {
        handlers_.fileChannel(fileChannel_, fileOwner_.value_or(QString()));
    }
}

// Tests the claim rather than the peer, so it can be used before the slot holds a peer. All four
// must hold: a viewer who reconnected under a new session fails even though the viewer id is the
// same.
bool HostWebRtcTransport::companionIsCurrent(HostCompanionTransport transport, const QString& viewerId,
                                             const QString& sessionId, std::int64_t generation) const {
    return isCurrent(generation) && registry_->isEstablishedViewer(viewerId) && sessionOf(viewerId) == sessionId &&
           companionOwner(transport) == viewerId;
}

QCoro::Task<> HostWebRtcTransport::startCompanion(HostCompanionTransport transport, QString viewerId,
                                                  std::int64_t generation) {
    const auto session = sessionOf(viewerId);
    // The session id goes out with the offer and marks later callbacks as stale or current, so
    // nothing starts without one.
    if (!session || session->isEmpty()) co_return;
    const CompanionTexts& texts = companionTexts(transport);
    // An existing claim is never taken over. A repeated request from the owner and a request from
    // another viewer are both only noted, under different texts.
    if (const auto owner = companionOwner(transport)) {
        if (*owner == viewerId) {
            records_.note(viewerId, texts.alreadyExists, texts.alreadyExists);
        } else {
            records_.note(viewerId, texts.belongsToAnother, texts.belongsTo.arg(*owner, viewerId));
        }
        co_return;
    }
    // Claimed before anything can suspend, so a second request that arrives during the start finds
    // an owner and is turned away.
    ownerField(transport) = viewerId;
    auto start = startCompanionTransport(transport, viewerId, *session, generation);
    co_await std::move(start);
}

QCoro::Task<> HostWebRtcTransport::startCompanionTransport(HostCompanionTransport transport, QString viewerId,
                                                           QString sessionId, std::int64_t generation) {
    const CompanionTexts& texts = companionTexts(transport);
    Companion& slot = companion(transport);
    std::shared_ptr<webrtc::PeerConnection> peer;
    std::shared_ptr<webrtc::DataChannel> channel;
    // Carries the error out of the handler, since C++ does not allow co_await inside a catch block
    // and the clean-up below has to wait.
    std::optional<QString> failure;
    try {
        auto created = peers_.createPeerConnection(peerConfiguration_());
        if (!created) throw std::runtime_error(created.error().message());
        peer = std::move(*created);
        if (!companionIsCurrent(transport, viewerId, sessionId, generation)) {
            closeAndDisposePeerConnection(peer, texts.closeReason);
            // The claim is given back only if it still belongs to this viewer and session and no
            // peer has been put in the slot; otherwise the reset would take it from a newer start.
            if (companionOwner(transport) == viewerId && sessionOf(viewerId) == sessionId && !slot.peer) {
                ownerField(transport).reset();
            }
            co_return;
        }
        slot.peer = peer;
        // Candidates gathered for an earlier connection do not belong to this one.
        slot.candidates.reset();
        const HostDataChannelSpec spec = hostDataChannelSpec(
            transport == HostCompanionTransport::File ? HostDataChannelKind::fileBulk : HostDataChannelKind::clipboard);
        auto opened = peer->createDataChannel(spec.label, spec.init);
        if (!opened) throw std::runtime_error(opened.error().message());
        channel = *opened;
        // Besides the claim, the slot must still hold this very peer, or the channel would be
        // published for a connection that is no longer in use.
        if (!companionIsCurrent(transport, viewerId, sessionId, generation) || slot.peer != peer) {
            closePeerTransport(channel, texts.closeReason, peer);
            co_return;
        }
        // The field is set before the signals are connected because the channel callbacks ignore a
        // channel that is not the one in the field.
        assignChannel(transport, channel);
        // Connected before the offer exists: setting the local description starts ICE gathering,
        // and a candidate emitted before the connection is made would be lost.
        watchCompanion(transport, peer, channel, viewerId, sessionId, generation);
        QFuture<webrtc::DescriptionResult> offering = peer->createOffer();
        const webrtc::DescriptionResult offer = co_await offering;
        if (!offer) throw std::runtime_error(offer.error().message());
        // The peer's identity stands in for ownership here, as closeCompanion clears both
        // together. It is tested after each of the two waits, so an offer is not sent for a
        // companion that was closed meanwhile.
        const auto stillCurrent = [&] {
            return isCurrent(generation) && sessionOf(viewerId) == sessionId && slot.peer == peer;
        };
        if (!stillCurrent()) co_return;
        QFuture<webrtc::VoidResult> describing = peer->setLocalDescription(*offer);
        const webrtc::VoidResult local = co_await describing;
        if (!local) throw std::runtime_error(local.error().message());
        if (!stillCurrent()) co_return;
        signaling_.sendSdpOffer(viewerId, QString::fromStdString(offer->sdp), sessionId, texts.connectionId);
        qCInfo(hostServiceLog).noquote() << texts.started.arg(viewerId);
        co_return;
    } catch (...) {
        failure = describeFailure(std::current_exception());
    }
    qCWarning(hostServiceLog).noquote() << texts.failed + QStringLiteral(": ") + *failure;
    // Clean-up depends on how far the start came. Without a peer there is only the claim to give
    // back, under the same conditions as above.
    if (!peer) {
        if (companionOwner(transport) == viewerId && sessionOf(viewerId) == sessionId && !slot.peer) {
            ownerField(transport).reset();
            slot.candidates.reset();
        }
    } else if (slot.peer == peer && sessionOf(viewerId) == sessionId) {
        auto step = closeCompanion(transport, viewerId);
        co_await std::move(step);
    } else {
        // The slot has moved on, so only this start's own channel and peer are closed and whatever
        // now occupies the slot is left alone.
        auto step = closePeerTransport(channel, texts.closeReason, peer);
        co_await std::move(step);
    }
}

void HostWebRtcTransport::watchCompanion(HostCompanionTransport transport,
                                         const std::shared_ptr<webrtc::PeerConnection>& peer,
                                         const std::shared_ptr<webrtc::DataChannel>& channel, const QString& viewerId,
                                         const QString& sessionId, std::int64_t generation) {
    // The callbacks capture raw pointers because a shared_ptr held by an object's own signal
    // connection would keep that object alive. They serve to compare identity, and the channel is
    // used only after it matched the one held in the field.
    webrtc::PeerConnection* const rawPeer = peer.get();
    webrtc::DataChannel* const rawChannel = channel.get();
    const QString connectionId = companionTexts(transport).connectionId;
    // The callback ends the whole companion, not just one channel. The same test as for candidates
    // makes a late call from a replaced peer do nothing.
    closeChannelsTheViewerOpens(*rawPeer, this, companionTexts(transport).closeLabel, [=, this] {
        if (!isCurrent(generation) || companion(transport).peer.get() != rawPeer || sessionOf(viewerId) != sessionId) {
            return;
        }
        closeCompanion(transport, viewerId);
    });
    connect(rawPeer, &webrtc::PeerConnection::iceCandidate, this, [=, this](const webrtc::IceCandidate& candidate) {
        // An empty candidate string is WebRTC's end-of-candidates mark and is not forwarded to the
        // viewer.
        if (!isCurrent(generation) || companion(transport).peer.get() != rawPeer || sessionOf(viewerId) != sessionId ||
            candidate.candidate.empty()) {
            return;
        }
        const auto mid = candidate.sdpMid ? std::optional(QString::fromStdString(*candidate.sdpMid)) : std::nullopt;
        signaling_.sendIceCandidate(viewerId, QString::fromStdString(candidate.candidate), mid, candidate.sdpMLineIndex,
                                    sessionId, connectionId);
    });
    connect(rawChannel, &webrtc::DataChannel::messageReceived, this,
            [=, this](const webrtc::DataChannelMessage& message) {
                if (!isCurrent(generation) || channelField(transport).get() != rawChannel) return;
                // Only text on the data companion is clipboard content; binary messages and
                // messages on the file companion are passed over here.
                if (transport == HostCompanionTransport::Data && !message.isBinary() && handlers_.clipboard) {
                    handlers_.clipboard(QString::fromStdString(std::string(message.text())), *rawChannel);
                }
            });
    // The file handler was already given its channel by assignChannel, so the state signal is
    // wired for the clipboard alone.
    if (transport == HostCompanionTransport::File) return;
    connect(rawChannel, &webrtc::DataChannel::stateChanged, this, [=, this](webrtc::DataChannelState state) {
        if (!isCurrent(generation) || channelField(transport).get() != rawChannel || !handlers_.clipboardChannel)
            return;
        if (state == webrtc::DataChannelState::Open) handlers_.clipboardChannel(rawChannel);
        // Null tells the clipboard handler that the channel is gone; closeCompanion sends the
        // same, so the handler can receive it without a Closed state.
        if (state == webrtc::DataChannelState::Closed) handlers_.clipboardChannel(nullptr);
    });
}

QCoro::Task<> HostWebRtcTransport::applyCompanionAnswer(HostCompanionTransport transport, QJsonObject payload,
                                                        std::int64_t generation) {
    const QJsonValue sdp = payload.value(u"sdp");
    Companion& slot = companion(transport);
    if (!sdp.isString() || !slot.peer) co_return;
    // An own reference keeps the peer alive through the wait, during which closeCompanion may
    // empty the slot.
    const std::shared_ptr<webrtc::PeerConnection> peer = slot.peer;
    const CompanionTexts& texts = companionTexts(transport);
    QFuture<webrtc::VoidResult> answering =
        peer->setRemoteDescription({webrtc::SdpType::Answer, sdp.toString().toStdString()});
    const webrtc::VoidResult applied = co_await answering;
    // Read after the wait, so the id is empty if the companion was closed in the meantime.
    const QString owner = companionOwner(transport).value_or(QString());
    if (!applied) {
        records_.log(QtWarningMsg, owner, texts.answerFailed.chopped(2),
                     texts.answerFailed + QString::fromStdString(applied.error().message()));
        co_return;
    }
    // The slot's candidates may by now belong to another connection, and applying this answer to
    // them would mix the two.
    if (!isCurrent(generation) || slot.peer != peer) co_return;
    const HostRemoteCandidates::Apply apply = [peer](const NormalizedIceCandidate& candidate) {
        return applyCandidate(*peer, candidate);
    };
    // A candidate that fails is recorded on its own and does not undo the answer or stop the
    // remaining reports.
    for (const QString& failure : slot.candidates.answerApplied(sdp.toString(), apply)) {
        records_.refuse(owner, texts.candidateFailed.chopped(2), texts.candidateFailed + failure);
    }
}

// Companion candidates pass the same checks and the same bound as the main connection's: a
// viewer's candidate text reaches the ICE agent only once it is normalised against the answer.
QCoro::Task<> HostWebRtcTransport::addCompanionIceCandidate(HostCompanionTransport transport, QJsonObject payload,
                                                            std::int64_t) {
    Companion& slot = companion(transport);
    // Without a peer the candidate is dropped, not kept for a companion that may start later.
    if (!slot.peer) co_return;
    const std::shared_ptr<webrtc::PeerConnection> peer = slot.peer;
    const auto added = slot.candidates.receive(
        std::move(payload), [&](const NormalizedIceCandidate& candidate) { return applyCandidate(*peer, candidate); });
    if (!added) {
        const QString& failed = companionTexts(transport).candidateFailed;
        records_.refuse(companionOwner(transport).value_or(QString()), failed.chopped(2), failed + added.error());
    }
}

// Empties the slot completely before the first wait. A new start can then claim the companion
// while the old connection is still closing, and a second close for the same viewer returns at the
// owner check.
QCoro::Task<> HostWebRtcTransport::closeCompanion(HostCompanionTransport transport, QString viewerId) {
    if (companionOwner(transport) != viewerId) co_return;
    if (transport == HostCompanionTransport::Data && handlers_.clipboardChannel) handlers_.clipboardChannel(nullptr);
    Companion& slot = companion(transport);
    // The local copy keeps the channel alive for closePeerTransport once the field is cleared.
    std::shared_ptr<webrtc::DataChannel> channel = channelField(transport);
    // Comes before the owner is reset so that the file handler hears of the lost channel together
    // with the viewer it belonged to.
    assignChannel(transport, nullptr);
    std::shared_ptr<webrtc::PeerConnection> peer = std::exchange(slot.peer, nullptr);
    ownerField(transport).reset();
    slot.candidates.reset();
    auto closing = closePeerTransport(std::move(channel), companionTexts(transport).closeLabel, std::move(peer));
    co_await std::move(closing);
}

}  // namespace lumaris::app
