/*
 * Carries a quality request from the first checks to the committed preset. negotiate() takes a
 * ticket from the gate, sendWire() sends the message and suspends until the host answers or the
 * deadline passes, and ticket, generation and channel are checked again before commit() changes
 * the preset. A rejection can lead to one baseline request through the same sendWire(), while an
 * unknown outcome invalidates the gate. The controller may be destroyed during a suspension, so
 * members are touched afterwards only once the lifetime token has been tested.
 */
#include "core/remote_quality_rates.hpp"
#include "core/task_start.hpp"
#include "session/deadline.hpp"
#include "session/remote_session_log.hpp"
#include "session/webrtc_quality_controller.hpp"
#include "session/webrtc_quality_message.hpp"

// One quality request on the wire, its acknowledgement, and the commit of what the host confirmed.
namespace lumaris::app {

// The generation alone is not enough, since the session's channel can close or be replaced while a
// request waits. Callers therefore repeat this test after each send and each answer.
bool WebRtcQualityController::isCurrentTransport(std::int64_t generation,
                                                 const std::shared_ptr<webrtc::DataChannel>& channel) const {
    return !context_.sessionWorkBlocked() && transportGeneration_ == generation && gate_.generation() == generation &&
           channel && channel == context_.inputChannel() && channel->state() == webrtc::DataChannelState::Open;
}

// Whether the host applied it is unknown: nothing of this channel may commit any more.
void WebRtcQualityController::abandonIndeterminate(std::int64_t generation,
                                                   const std::shared_ptr<webrtc::DataChannel>& channel,
                                                   const char* warning) {
    // A late result from an earlier transport must not invalidate the gate that now serves a newer
    // one.
    if (!isCurrentTransport(generation, channel)) return;
    gate_.invalidate();
    qCWarning(remoteSessionLog) << warning;
}

// The generation ties a ticket to its transport and the sequence to the latest request on it, so
// both have to match.
bool WebRtcQualityController::ticketIsCurrent(const WebRtcQualityOperation& ticket) const {
    return ticket.generation == gate_.generation() && ticket.sequence == gate_.sequence();
}

QCoro::Task<bool> WebRtcQualityController::negotiate(std::int64_t bitrate, std::int64_t fps, int height,
                                                     Negotiation negotiation) {
    // This weak copy lives in the coroutine frame, so it can still be tested after the controller
    // and its members are gone.
    const Lifetime lifetime = lifetime_;
    const auto channel = negotiation.channel ? negotiation.channel : context_.inputChannel();
    // With no transport open the fallback is -1, and isCurrentTransport() refuses it because an
    // empty transportGeneration_ equals no number.
    const std::int64_t generation = negotiation.qualityGeneration.value_or(transportGeneration_.value_or(-1));
    if (!channel || !isCurrentTransport(generation, channel)) {
        qCWarning(remoteSessionLog) << "No current open WebRTC channel for quality request";
        co_return false;
    }
    const WebRtcViewerQualityTarget target =
        normalizeWebRtcViewerQualityTarget(bitrate, fps, height, negotiation.width);
    const auto ticket = gate_.begin(generation);
    if (!ticket) co_return false;

    const WebRtcQualityWireResult result = co_await sendWire(target, channel, generation);
    // Has to come before the checks below, which read gate_ and context_.
    if (lifetime.expired()) co_return false;
    // Handled ahead of the ticket check, so even a superseded request with an unknown outcome
    // invalidates the gate while its channel is current.
    if (result == WebRtcQualityWireResult::Indeterminate) {
        abandonIndeterminate(generation, channel, "WebRTC quality delivery became indeterminate; reconnect required");
        co_return false;
    }
    if (!ticketIsCurrent(*ticket) || !isCurrentTransport(generation, channel)) {
        qCDebug(remoteSessionLog) << "Ignoring stale WebRTC quality result";
        co_return false;
    }
    if (result == WebRtcQualityWireResult::Accepted) {
        commit(target, negotiation.presetIndex);
        co_return true;
    }
    // The caller gets false even if the host confirms the baseline, because the quality it asked
    // for was refused; currentPreset_ may have changed all the same.
    if (gate_.claimBaselineRecovery(*ticket)) co_await recoverWithBaseline(channel, generation);
    co_return false;
}

// Takes a ticket of its own, so a newer request can supersede the baseline too. A rejected
// baseline claims no further recovery, which ends the chain here.
QCoro::Task<bool> WebRtcQualityController::recoverWithBaseline(std::shared_ptr<webrtc::DataChannel> channel,
                                                               std::int64_t generation) {
    const Lifetime lifetime = lifetime_;
    const WebRtcViewerQualityTarget baseline = normalizeWebRtcViewerQualityTarget(kBaselineBitrate, kBaselineFps, 0);
    const auto ticket = gate_.begin(generation);
    if (!ticket) co_return false;
    qCWarning(remoteSessionLog) << "WebRTC quality rejected; trying one compatible baseline";
    const WebRtcQualityWireResult result = co_await sendWire(baseline, channel, generation);
    if (lifetime.expired()) co_return false;
    if (result == WebRtcQualityWireResult::Indeterminate) {
        abandonIndeterminate(generation, channel, "WebRTC baseline delivery became indeterminate; reconnect required");
        co_return false;
    }
    if (result != WebRtcQualityWireResult::Accepted || !ticketIsCurrent(*ticket) ||
        !isCurrentTransport(generation, channel)) {
        co_return false;
    }
    commit(baseline, std::nullopt);
    qCInfo(remoteSessionLog) << "Host confirmed compatible WebRTC quality baseline";
    co_return true;
}

// A preset index given by the caller wins; without one, as for the baseline, the index is looked
// up from the confirmed bitrate, frame rate and height.
void WebRtcQualityController::commit(const WebRtcViewerQualityTarget& target, std::optional<int> presetIndex) {
    currentPreset_ =
        presetIndex.value_or(webRtcPresetIndexForConfirmedQuality(target.bitrate, target.fps, target.height));
}

QCoro::Task<WebRtcQualityWireResult> WebRtcQualityController::sendWire(WebRtcViewerQualityTarget target,
                                                                       std::shared_ptr<webrtc::DataChannel> channel,
                                                                       std::int64_t generation) {
    // Nothing has been sent at this point, yet the result is Indeterminate; abandonIndeterminate()
    // makes the same transport check and then leaves the gate alone.
    if (!isCurrentTransport(generation, channel)) co_return WebRtcQualityWireResult::Indeterminate;
    const Lifetime lifetime = lifetime_;
    // The clock gives milliseconds, so the counter is what separates two requests made within the
    // same one: 5000 ms and counter 7 give "quality-5000000-7".
    const QString requestId =
        webRtcQualityRequestId(context_.clock.now().toMSecsSinceEpoch() * 1000, requestCounter_++);
    const QString message = buildWebRtcQualityMessage(requestId, target);
    qCInfo(remoteSessionLog).noquote() << QStringLiteral("Sending quality settings: %1x%2, %3kbps, %4fps")
                                              .arg(target.width ? QString::number(*target.width)
                                                                : QStringLiteral("native"))
                                              .arg(target.height)
                                              .arg(target.bitrate)
                                              .arg(target.fps);

    const auto acknowledgement = std::make_shared<Acknowledgement>();
    // Registered before the send, so that an answer finds its entry however early it arrives.
    pending_[requestId] = acknowledgement;
    // The whole exchange, send and answer, has one deadline.
    const auto expiry = std::make_shared<AsyncEvent>();
    // The callback owns the event and not the controller, so it may fire after the controller is
    // gone.
    const auto deadline = context_.clock.startTimer(kAcknowledgementLimit, [expiry] { expiry->set(); });

    const webrtc::VoidResult sent = channel->send(message.toStdString());
    if (!sent) {
        if (const auto entry = takePending(requestId)) entry->settle(false);
        qCWarning(remoteSessionLog).noquote()
            << QStringLiteral("Failed to send quality settings: ") + QString::fromStdString(sent.error().message());
        co_return WebRtcQualityWireResult::Indeterminate;
    }
    if (!isCurrentTransport(generation, channel)) {
        if (const auto entry = takePending(requestId)) entry->settle(false);
        co_return WebRtcQualityWireResult::Indeterminate;
    }
    qCInfo(remoteSessionLog) << "Quality settings sent; waiting for host acknowledgment";
    // Expiry settles the same acknowledgement as a host answer does, so the single wait below
    // covers both.
    expiry->whenSet([acknowledgement] { acknowledgement->settle(false); });
    co_await acknowledgement->settled().wait();
    if (lifetime.expired()) co_return WebRtcQualityWireResult::Indeterminate;
    // Expiry and a refusal both settle with false, and only the event tells them apart. Testing it
    // first means that an answer which coincides with the deadline also counts as unknown.
    if (expiry->isSet()) {
        takePending(requestId);
        qCWarning(remoteSessionLog) << "WebRTC quality send/ack deadline expired; delivery unknown";
        co_return WebRtcQualityWireResult::Indeterminate;
    }
    // Retiring the transport answers false as well and reads as Rejected here; the transport check
    // in negotiate() drops it before any baseline is tried.
    co_return *acknowledgement->value() ? WebRtcQualityWireResult::Accepted : WebRtcQualityWireResult::Rejected;
}

}  // namespace lumaris::app
