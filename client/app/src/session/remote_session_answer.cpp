/*
 * Answers the host's offer: handleOffer checks the SDP, applies it as the remote description,
 * creates an answer, sets it locally and sends it through the signaling service. Remote candidates
 * take a side path through handleIceCandidate, which buffers them until the offer is applied;
 * flushBufferedCandidates then empties the buffer. Both paths end in addCandidateSafely, which
 * normalizes a candidate before the engine gets it. remoteDescriptionApplied_ decides between
 * buffer and engine, and mediaMids_ holds the offer's media ids for the normalizing. Since the
 * session can change during each wait, handleOffer checks after each one that it still serves the
 * same peer and generation.
 */
#include "codec_capabilities.hpp"
#include "session/deadline.hpp"
#include "session/remote_sdp_validation.hpp"
#include "session/remote_session_log.hpp"
#include "session/remote_session_notifier.hpp"
#include "session/remote_video_codecs.hpp"

// The answer to the host's offer on the main peer connection, and the remote candidates that
// trickle in before and after it.
namespace lumaris::app {
namespace {

QString engineText(const webrtc::Error& error) {
    return QString::fromStdString(error.message());
}

QStringList receivableVideoCodecs() {
    QStringList codecs;
    for (const auto& codec : webrtc::CodecCapabilities::receiverCapabilities(webrtc::MediaKind::Video))
        codecs.append(QString::fromStdString(codec.mimeType));
    return codecs;
}

// A missing value shows as "null": mid "0" without an index gives "mid=0, index=null". Both values
// go into a single arg call, so a "%2" inside the host's mid is not replaced in turn.
QString placementOf(const RemoteIceCandidate& candidate) {
    return QStringLiteral("mid=%1, index=%2")
        .arg(candidate.sdpMid.value_or(QStringLiteral("null")),
             candidate.sdpMLineIndex ? QString::number(*candidate.sdpMLineIndex) : QStringLiteral("null"));
}

}  // namespace

QCoro::Task<> RemoteSessionNotifier::handleOffer(QString sdp, QString senderId, QString sessionId,
                                                 std::int64_t generation) {
    // The local handle keeps the connection alive across the waits below, even when a clean-up
    // takes peer_ meanwhile.
    const PeerHandle peer = peer_;
    if (!peer || lifecycle_.isClosed() || lifecycle_.generation() != generation) co_return;
    const Lifetime lifetime = lifetime_;
    // Compares the peer as well as the generation, so a resumed step also stops once peer_ was
    // emptied or replaced.
    const auto stillCurrent = [this, lifetime, generation, raw = peer.get()] {
        return isCurrent(lifetime, generation) && peer_.get() == raw;
    };
    // Touches the session, so after a wait it may run only once stillCurrent() has returned true.
    const auto fail = [this](const QString& error) {
        qCCritical(remoteSessionLog).noquote() << QStringLiteral("Failed to handle offer: ") + error;
        updateState({.status = SessionStatus::Error,
                     .errorMessage = QStringLiteral("Failed to establish connection: ") + error});
    };

    if (const auto valid = validateRemoteSdpForNative(sdp); !valid) {
        fail(valid.error());
        co_return;
    }
    qCInfo(remoteSessionLog).noquote() << QStringLiteral("Validated remote SDP offer: chars=%1, lines=%2, media=%3")
                                              .arg(sdp.size())
                                              .arg(sdp.count(u'\n') + 1)
                                              .arg(countRemoteSdpMediaSections(sdp));
    qCInfo(remoteSessionLog) << "Using host SDP offer unchanged on desktop";
    // The answer takes only what a decoder here takes: video that none decodes would connect and
    // never show a picture.
    if (const auto undecodable = undecodableRemoteVideoCodecs(sdp, receivableVideoCodecs())) {
        fail(QStringLiteral("This viewer cannot decode the host's video (%1)").arg(undecodable->join(u", ")));
        co_return;
    }
    // Both are set before the first wait: candidates that arrive while the offer is being applied
    // must go to the buffer, and those flushed afterwards are normalized against this offer's
    // media sections.
    remoteDescriptionApplied_ = false;
    mediaMids_ = parseIceMediaMids(sdp);

    qCInfo(remoteSessionLog) << "Applying remote SDP offer...";
    const webrtc::SessionDescription offer{webrtc::SdpType::Offer, sdp.toStdString()};
    const auto applied = co_await awaitWithin(clock_, peer->setRemoteDescription(offer), kDescriptionLimit);
    if (!stillCurrent()) co_return;
    // Two levels of result: an empty outer one means the time limit passed, an inner one without a
    // value carries the engine's error. The two waits below are read the same way.
    if (!applied || !*applied) {
        fail(applied ? engineText(applied->error()) : QStringLiteral("Setting the remote description timed out"));
        co_return;
    }
    qCInfo(remoteSessionLog) << "Remote SDP offer applied";
    // Buffered candidates can go in only now, since the engine needs the remote description first.
    flushBufferedCandidates(peer, generation);
    if (!stillCurrent()) co_return;

    qCInfo(remoteSessionLog) << "Creating SDP answer...";
    const auto answer = co_await awaitWithin(clock_, peer->createAnswer(), kDescriptionLimit);
    if (!stillCurrent()) co_return;
    if (!answer || !*answer) {
        fail(answer ? engineText(answer->error()) : QStringLiteral("Creating the answer timed out"));
        co_return;
    }
    // The first dereference passes the time-limit level, the second the engine's result. The
    // answer is sent only after this succeeds, so the host gets no answer that the engine here
    // refused.
    const auto local = co_await awaitWithin(clock_, peer->setLocalDescription(**answer), kDescriptionLimit);
    if (!stillCurrent()) co_return;
    if (!local || !*local) {
        fail(local ? engineText(local->error()) : QStringLiteral("Setting the local description timed out"));
        co_return;
    }
    // The generation alone does not tell whom the answer is for: sender and session must still
    // match the binding, or the answer is dropped without an error state.
    if (!binding_.matchesSession(senderId, sessionId, generation)) co_return;
    const auto sent = services_.signaling.sendSdpAnswer(senderId, QString::fromStdString((*answer)->sdp), sessionId);
    if (!sent) {
        fail(sent.error().message);
        co_return;
    }
    qCInfo(remoteSessionLog) << "SDP answer sent";
}

void RemoteSessionNotifier::flushBufferedCandidates(const PeerHandle& peer, std::int64_t generation) {
    // Set even when nothing is buffered, because from here on handleIceCandidate passes new
    // candidates straight to the engine.
    remoteDescriptionApplied_ = true;
    const QList<RemoteIceCandidate> buffered = candidates_.take();
    if (buffered.isEmpty()) return;
    qCInfo(remoteSessionLog).noquote() << QStringLiteral("Flushing %1 buffered ICE candidate(s)").arg(buffered.size());
    for (const RemoteIceCandidate& candidate : buffered) {
        // Checked for each candidate; when the peer is no longer current, the rest is discarded
        // with the local list, as take() has already handed it over.
        if (!isCurrentPeer(generation, peer.get())) return;
        addCandidateSafely(*peer, candidate, mediaMids_, QStringLiteral("buffered main"));
    }
}

void RemoteSessionNotifier::handleIceCandidate(RemoteIceCandidate candidate, std::int64_t generation) {
    // The host trickles as many as it likes: each line goes through the host's log limiter.
    record(QStringLiteral("Received remote ICE candidate"),
           QStringLiteral("Received remote ICE candidate: %1 (%2)").arg(candidate.candidate, placementOf(candidate)),
           QtWarningMsg);
    if (!peer_ || !isCurrentPeer(generation, peer_.get())) {
        refuse(QStringLiteral("Cannot add ICE candidate: peerConnection is null"));
        return;
    }
    if (!remoteDescriptionApplied_) {
        candidates_.add(std::move(candidate));
        // The fixed text serves as both kind and line, so repeats fall under one kind in the log
        // limiter.
        static const QString kBuffered = QStringLiteral("Buffered ICE candidate (remote description not set yet)");
        record(kBuffered, kBuffered, QtWarningMsg);
        return;
    }
    if (addCandidateSafely(*peer_, candidate, mediaMids_, QStringLiteral("main"))) {
        static const QString kAdded = QStringLiteral("Added remote ICE candidate successfully");
        record(kAdded, kAdded, QtWarningMsg);
    }
}

// Returns true only when the engine accepted the candidate. Each other outcome is logged through
// refuse() and leaves the session running, so one bad candidate does not end the connection
// attempt.
bool RemoteSessionNotifier::addCandidateSafely(webrtc::PeerConnection& peer, const RemoteIceCandidate& candidate,
                                               const IceMediaMids& mediaMids, const QString& label) {
    if (candidate.candidate.isEmpty()) {
        refuse(QStringLiteral("Dropped %1 ICE candidate with no candidate value").arg(label));
        return false;
    }
    const auto normalized =
        normalizeRemoteIceCandidate(candidate.candidate, mediaMids, candidate.sdpMLineIndex, candidate.sdpMid);
    if (!normalized) {
        // The first text is the kind and stays the same for a label, such as "Dropped unsafe main
        // ICE candidate"; the varying placement goes only into the second.
        refuse(QStringLiteral("Dropped unsafe %1 ICE candidate").arg(label),
               QStringLiteral("Dropped unsafe %1 ICE candidate (%2)").arg(label, placementOf(candidate)));
        return false;
    }
    // Candidate, mid and index all come from the normalized result, not from the values the host
    // sent.
    const auto added = peer.addIceCandidate({.candidate = normalized->candidate.toStdString(),
                                             .sdpMid = normalized->sdpMid.toStdString(),
                                             .sdpMLineIndex = normalized->sdpMLineIndex});
    if (!added) {
        const QString kind = QStringLiteral("Failed to add %1 ICE candidate").arg(label);
        refuse(kind, kind + QStringLiteral(": ") + engineText(added.error()));
        return false;
    }
    return true;
}

}  // namespace lumaris::app
