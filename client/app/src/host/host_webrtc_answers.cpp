/*
 * Completes the offer/answer exchange of the current peer connection and feeds it the remote ICE
 * candidates. applyMainAnswer claims the answer through answerApplied_, suspends while the
 * description is set, then hands the SDP to mainCandidates_ together with a callback that adds
 * candidates. addMainIceCandidate gives arriving candidates to that same collector, so both paths
 * end in applyCandidate. The peer and the lifecycle generation are compared again after the
 * suspension, because either may have changed meanwhile.
 */
#include <QCoroFuture>

#include "host/host_service_log.hpp"
#include "host/host_viewer_service.hpp"
#include "host/host_webrtc_transport.hpp"

// The viewer's answer and trickled candidates for the main connection.
namespace lumaris::app {
namespace {

const QString kUnparsableCandidate = QStringLiteral("Failed to parse ICE candidate");

}  // namespace

// Returns the peer's error as a value, so a rejected candidate can be logged without an exception
// ending the handling of the answer.
std::expected<void, QString> HostWebRtcTransport::applyCandidate(webrtc::PeerConnection& peer,
                                                                 const NormalizedIceCandidate& candidate) {
    const webrtc::VoidResult added = peer.addIceCandidate(
        {candidate.candidate.toStdString(), candidate.sdpMid.toStdString(), candidate.sdpMLineIndex});
    if (!added) return std::unexpected(QString::fromStdString(added.error().message()));
    return {};
}

QCoro::Task<> HostWebRtcTransport::applyMainAnswer(QJsonObject payload, std::int64_t generation) {
    const QJsonValue sdp = payload.value(u"sdp");
    if (!sdp.isString() || !peer_) co_return;
    if (answerApplied_) {
        qCDebug(hostServiceLog) << "Ignoring duplicate SDP answer";
        co_return;
    }
    // This reference keeps the connection alive across the co_await and is also the identity that
    // stillCurrent compares with peer_.
    const std::shared_ptr<webrtc::PeerConnection> peer = peer_;
    const QString viewerId = registry_->webRtcViewerId().value_or(QString());
    const QString sessionId = sessionOf(viewerId).value_or(QString());
    const auto stillCurrent = [=, this] { return isCurrent(generation) && peer_ == peer; };
    qCInfo(hostServiceLog) << "Received SDP answer";
    // Set before the co_await, so a second answer that arrives while the first is still being set
    // is dropped as a duplicate.
    answerApplied_ = true;
    QFuture<webrtc::VoidResult> answering =
        peer->setRemoteDescription({webrtc::SdpType::Answer, sdp.toString().toStdString()});
    const webrtc::VoidResult applied = co_await answering;
    if (!applied) {
        // If peer_ was replaced meanwhile, the flag and the candidates no longer belong to this
        // answer and stay untouched. Otherwise clearing them lets another answer be tried.
        if (stillCurrent()) {
            answerApplied_ = false;
            mainCandidates_.reset();
        }
        throw std::runtime_error(applied.error().message());
    }
    if (!stillCurrent()) co_return;
    const HostRemoteCandidates::Apply apply =
        [peer, stillCurrent](const NormalizedIceCandidate& candidate) -> std::expected<void, QString> {
        // A candidate for a replaced peer counts as success, so it is skipped without a logged
        // refusal.
        if (!stillCurrent()) return {};
        return applyCandidate(*peer, candidate);
    };
    watchdog_.observeAnswer(identity(viewerId, sessionId, generation));
    for (const QString& failure : mainCandidates_.answerApplied(sdp.toString(), apply)) {
        records_.refuse(viewerId, kUnparsableCandidate, kUnparsableCandidate + QStringLiteral(": ") + failure);
    }
}

QCoro::Task<> HostWebRtcTransport::addMainIceCandidate(QJsonObject payload, std::int64_t generation) {
    const QString from = payload.value(u"from_id").toString();
    if (!peer_ || !isCurrent(generation)) {
        const QString refusal = QStringLiteral("Cannot add ICE candidate: peer connection not available");
        records_.refuse(from, refusal, refusal);
        co_return;
    }
    // An empty webRtcViewerId compares unequal to any string, so a named sender is also refused
    // while no viewer owns the transport.
    if (payload.value(u"from_id").isString() && registry_->webRtcViewerId() != from) {
        const QString refusal = QStringLiteral("Ignoring ICE candidate from non-active viewer");
        records_.refuse(from, refusal, refusal + u' ' + from);
        co_return;
    }
    const std::shared_ptr<webrtc::PeerConnection> peer = peer_;
    const auto added = mainCandidates_.receive(
        std::move(payload), [&](const NormalizedIceCandidate& candidate) { return applyCandidate(*peer, candidate); });
    if (!added) {
        records_.refuse(from, kUnparsableCandidate, kUnparsableCandidate + QStringLiteral(": ") + added.error());
    } else if (mainCandidates_.answered()) {
        qCDebug(hostServiceLog) << "Added ICE candidate";
    }
}

}  // namespace lumaris::app
