/*
 * Adjusts a session's video quality while it runs and asks for the starting quality when a
 * connection is made. Samples go through observeSample to stepTo and applyPreset, which awaits the
 * negotiation with the host; restoreForConnection negotiates directly. A host's result reaches
 * completeRequest, which settles the acknowledgement filed under that request's id.
 * adaptiveRequest_ marks an adaptive change under way and holds back further steps. Each coroutine
 * checks after its wait that the controller still exists before using members again.
 */
#include "session/webrtc_quality_controller.hpp"

#include "core/remote_quality_rates.hpp"
#include "core/resolution_preset.hpp"
#include "session/remote_session_log.hpp"

namespace lumaris::app {

WebRtcQualityController::WebRtcQualityController(WebRtcQualityContext context) : context_(std::move(context)) {}

WebRtcQualityController::~WebRtcQualityController() {
    // Acknowledgements still pending are answered with false, so their waiters are not left
    // without a result.
    retireTransport();
}

std::int64_t WebRtcQualityController::openTransport() {
    transportGeneration_ = gate_.open();
    return *transportGeneration_;
}

void WebRtcQualityController::retireTransport() {
    gate_.invalidate();
    transportGeneration_.reset();
    // Emptied before anything is settled: code that resumes on a settlement may reach pending_
    // again, which must not disturb this loop.
    auto pending = std::exchange(pending_, {});
    for (auto& [id, acknowledgement] : pending) acknowledgement->settle(false);
}

std::shared_ptr<WebRtcQualityController::Acknowledgement> WebRtcQualityController::takePending(
    const QString& requestId) {
    const auto entry = pending_.find(requestId);
    if (entry == pending_.end()) return nullptr;
    // Moved out first, because the erase destroys the map's own share.
    auto acknowledgement = std::move(entry->second);
    pending_.erase(entry);
    return acknowledgement;
}

void WebRtcQualityController::completeRequest(const QString& requestId, bool ok, const std::optional<QString>& reason) {
    const auto acknowledgement = takePending(requestId);
    // takePending removes the entry, so a second result for the same id, or one that comes after
    // the transport was retired, finds nothing and is ignored. The reason is only logged; the
    // waiter learns just yes or no.
    if (!acknowledgement || acknowledgement->isSettled()) return;
    qCInfo(remoteSessionLog).noquote() << QStringLiteral("Host WebRTC quality result: ok=%1 reason=%2")
                                              .arg(ok ? QStringLiteral("true") : QStringLiteral("false"),
                                                   reason.value_or(QStringLiteral("unknown")));
    acknowledgement->settle(ok);
}

void WebRtcQualityController::observeSample(double lossPercent, double jitterMs, std::int64_t roundTripMs) {
    if (!adaptive_) return;
    // A pending adaptive request is passed on and not checked first, so samples are still counted
    // while the host's answer is awaited.
    const WebRtcQualityStep step =
        adaptation_.observe(lossPercent, jitterMs, roundTripMs, currentPreset_, adaptiveRequest_.has_value());
    if (step == WebRtcQualityStep::None) return;
    const bool down = step == WebRtcQualityStep::Down;
    // From preset 3 this asks for 2 or 4; observe has already ruled out stepping below 0 or above
    // its highest adaptive preset. The tracker takes the coroutine because this plain function
    // cannot await it.
    context_.tracker.track(stepTo(currentPreset_ + (down ? -1 : 1), down));
}

QCoro::Task<> WebRtcQualityController::stepTo(int index, bool down) {
    const Lifetime lifetime = lifetime_;
    const bool confirmed = co_await applyPreset(index);
    // The controller may have gone during the wait. The copy taken at the start lives in the
    // coroutine's frame, so it can be asked without touching a member.
    if (lifetime.expired()) co_return;
    if (!confirmed) {
        qCWarning(remoteSessionLog).noquote() << QStringLiteral("Host did not confirm adaptive preset %1").arg(index);
    } else if (down) {
        qCInfo(remoteSessionLog).noquote()
            << QStringLiteral("Network degraded, reduced quality to preset %1").arg(index);
    } else {
        qCInfo(remoteSessionLog).noquote()
            << QStringLiteral("Network improved, increased quality to preset %1").arg(index);
    }
}

QCoro::Task<bool> WebRtcQualityController::applyPreset(int index) {
    // The index is checked before it reaches the preset table, and a second change is refused
    // while one is under way; both answer like a change the host did not confirm.
    if (index < 0 || index >= static_cast<int>(kWebRtcQualityPresets.size()) || adaptiveRequest_) co_return false;
    const Lifetime lifetime = lifetime_;
    const qint64 request = ++adaptiveRequestCounter_;
    // Set before the wait, so that samples arriving in the meantime see the request as pending.
    adaptiveRequest_ = request;
    const WebRtcQualityPreset& preset = kWebRtcQualityPresets[index];
    Negotiation negotiation{.presetIndex = index};
    const bool confirmed =
        co_await context_.tracker.track(negotiate(preset.bitrate, preset.fps, preset.height, std::move(negotiation)));
    // Only the request that set the mark clears it: if 7 has given way to 8, the end of 7 leaves 8
    // in place. The lifetime is asked first, since the mark is itself a member.
    if (!lifetime.expired() && adaptiveRequest_ == request) adaptiveRequest_.reset();
    co_return confirmed;
}

QCoro::Task<> WebRtcQualityController::restoreForConnection(std::int64_t qualityGeneration,
                                                            std::shared_ptr<webrtc::DataChannel> channel,
                                                            AppSettings settings) {
    const Lifetime lifetime = lifetime_;
    // A saved resolution name with no preset gives neither height nor width, and the plan is made
    // without them.
    const auto resolution = findResolutionPreset(settings.streamResolution);
    const WebRtcConnectionQualityPlan plan = planWebRtcConnectionQuality(
        settings.bitrate, settings.streamFps, resolution ? std::optional(resolution->height) : std::nullopt,
        settings.streamResolution, resolution ? std::optional(resolution->width) : std::nullopt);
    // Refers into the plan, which stays in the coroutine's frame, so the target can still be
    // logged after the wait.
    const WebRtcViewerQualityTarget& target = plan.target;
    // A preset index goes along only when the plan starts from the default; any other target is
    // negotiated by its figures alone.
    Negotiation negotiation{.channel = std::move(channel),
                            .qualityGeneration = qualityGeneration,
                            .presetIndex = plan.startsFromDefault ? std::optional(kInitialPreset) : std::nullopt,
                            .width = target.width};
    const bool confirmed = co_await negotiate(target.bitrate, target.fps, target.height, std::move(negotiation));
    if (lifetime.expired()) co_return;
    // The outcome changes only what is logged here; an unconfirmed quality is not asked for again.
    if (plan.restoresSavedQuality) {
        if (confirmed) {
            qCInfo(remoteSessionLog).noquote() << QStringLiteral("Restored saved WebRTC quality: %1, %2kbps, %3fps")
                                                      .arg(settings.streamResolution)
                                                      .arg(target.bitrate)
                                                      .arg(target.fps);
        } else {
            qCWarning(remoteSessionLog) << "Saved WebRTC quality was not confirmed";
        }
    } else if (confirmed) {
        qCInfo(remoteSessionLog).noquote() << QStringLiteral("Confirmed fresh WebRTC adaptive baseline: %1kbps, %2fps")
                                                  .arg(target.bitrate)
                                                  .arg(target.fps);
    } else {
        qCWarning(remoteSessionLog) << "Fresh WebRTC adaptive baseline was not confirmed";
    }
}

}  // namespace lumaris::app
