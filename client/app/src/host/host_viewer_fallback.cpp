/*
 * Moves a viewer from GameStream to the host's main WebRTC peer while its signaling session stays
 * the same. handleWebRtcFallback validates the request, records the session in
 * gameStreamFallbackSessions_ and awaits performWebRtcFallback, which claims the peer, tears down
 * GameStream and the companion connections, applies a requested codec and starts WebRTC. Other
 * work can run during a co_await, so the steps ask fallbackEpochIsCurrent again after waiting and
 * stop once the session is stale. If the transition throws, a session that is still current is
 * retired.
 */
#include "core/task_start.hpp"
#include "host/host_service_log.hpp"
#include "host/host_viewer_service.hpp"

// StartWebRtcFallback: a GameStream viewer whose native stream failed moves to WebRTC inside the
// same signaling session, once per session, and only while capture may start.
namespace lumaris::app {
namespace {

// The whole trimmed text must match: surrounding whitespace is tolerated, but a longer message
// containing this sentence gives false, as does a reason that is not a string.
bool gameStreamFallbackRequiresEndpointRefresh(const QJsonValue& reason) {
    return reason.isString() &&
           reason.toString().trimmed() ==
               u"GameStream launch failed: Bad state: GameStream authenticated control path was not acknowledged";
}

bool isFallbackCodec(const QString& codec) {
    return codec == u"auto" || codec == u"h264" || codec == u"h265" || codec == u"av1";
}

}  // namespace

// True while the generation, the fallback record and the registry all still agree on this session.
// GameStream membership is not tested, because performWebRtcFallback removes the viewer from that
// list midway.
bool HostViewerService::fallbackEpochIsCurrent(const QString& viewerId, const QString& sessionId,
                                               std::int64_t generation) const {
    const auto fallback = gameStreamFallbackSessions_.find(viewerId);
    return isCurrent(generation) && fallback != gameStreamFallbackSessions_.end() && fallback->second == sessionId &&
           sessionOf(viewerId) == sessionId;
}

QCoro::Task<> HostViewerService::handleWebRtcFallback(QJsonObject payload, std::int64_t generation) {
    const QString viewerId = payload.value(u"viewer_id").toString();
    const QString sessionId = payload.value(u"session_id").toString();
    if (viewerId.isEmpty() || sessionId.isEmpty() || !isGameStreamViewer(viewerId) ||
        sessionOf(viewerId) != sessionId) {
        records_.refuse(viewerId, QStringLiteral("Ignoring WebRTC fallback for non-GameStream or stale session"),
                        QStringLiteral("Ignoring WebRTC fallback for non-GameStream or stale session %1/%2")
                            .arg(viewerId, sessionId));
        co_return;
    }
    if (gameStreamFallbackSessions_.contains(viewerId)) {
        qCDebug(hostServiceLog).noquote() << QStringLiteral("Ignoring duplicate WebRTC fallback for ") + viewerId;
        co_return;
    }
    // Recorded before the first wait, so a second request arriving while this one is suspended
    // meets the duplicate check above. fallbackEpochIsCurrent needs the entry too: without it the
    // transition would count as stale from the start.
    gameStreamFallbackSessions_[viewerId] = sessionId;
    if (gameStreamFallbackRequiresEndpointRefresh(payload.value(u"reason"))) {
        qCWarning(hostServiceLog) << "Invalidating the advertised GameStream endpoint after an authenticated "
                                     "control-path failure; native refresh is deferred until every viewer is "
                                     "disconnected";
        lifecycle_->invalidateAdvertisedGameStreamEndpoint();
    }
    // C++ forbids co_await inside a catch handler, so the exception is kept here and the
    // retirement is awaited after the block.
    std::exception_ptr failure;
    try {
        auto fallback = performWebRtcFallback(viewerId, sessionId, payload, generation);
        co_await std::move(fallback);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        qCCritical(hostServiceLog).noquote()
            << QStringLiteral("WebRTC fallback transition failed for %1: %2").arg(viewerId, describeFailure(failure));
        if (fallbackEpochIsCurrent(viewerId, sessionId, generation)) {
            auto retirement = retireExact(viewerId, sessionId, QStringLiteral("webrtc_fallback_transition_failed"));
            co_await std::move(retirement);
        }
    }
    // The waits above may have let another session take this viewer's entry, so it is erased only
    // if it still holds this session.
    if (const auto entry = gameStreamFallbackSessions_.find(viewerId);
        entry != gameStreamFallbackSessions_.end() && entry->second == sessionId) {
        gameStreamFallbackSessions_.erase(entry);
    }
}

QCoro::Task<> HostViewerService::performWebRtcFallback(QString viewerId, QString sessionId, QJsonObject payload,
                                                       std::int64_t generation) {
    const auto current = [this, viewerId, sessionId, generation] {
        return fallbackEpochIsCurrent(viewerId, sessionId, generation);
    };
    // A coroutine lambda keeps its captures in the closure, not in its own frame, so this object
    // must outlive the task; as a local of the awaiting coroutine it does. The notice comes before
    // the disconnect because notifyCaptureUnavailable needs the session id from the registry.
    const auto suppress = [this, viewerId, sessionId, current](const HostCaptureHealth& health) -> QCoro::Task<> {
        notifyCaptureUnavailable(viewerId, health);
        if (current()) co_await handleViewerDisconnected(viewerId);
    };
    const HostCaptureHealth before = captureCircuit_.status();
    if (!before.admitsCapture()) {
        qCWarning(hostServiceLog).noquote()
            << QStringLiteral("Suppressing WebRTC fallback for %1 while the macOS capture circuit is open: %2")
                   .arg(viewerId, macCaptureCircuitMessage(before));
        co_await suppress(before);
        co_return;
    }
    // If A owns the peer when B falls back, A keeps it and B's session is retired. If B already
    // owns it, the fallback goes on.
    if (webRtcViewerId_ && *webRtcViewerId_ != viewerId) {
        qCWarning(hostServiceLog).noquote()
            << QStringLiteral(
                   "Cannot fall back %1 to WebRTC because the peer belongs to %2; isolating the failed session")
                   .arg(viewerId, *webRtcViewerId_);
        if (current()) {
            auto retirement =
                retireExact(viewerId, sessionId, QStringLiteral("webrtc_transport_owned_by_another_viewer"));
            co_await std::move(retirement);
        }
        co_return;
    }

    // Nothing waits between here and the revocation, so other handlers on this thread see the move
    // from GameStream to WebRTC owner as one step. The monitor index must be read before its entry
    // is erased; missing entries mean cursor capture on and monitor 0.
    webRtcViewerId_ = viewerId;
    const auto cursor = viewerCaptureCursor_.find(viewerId);
    webRtcCaptureCursor_ = cursor == viewerCaptureCursor_.end() || cursor->second;
    media_.armWebRtcStartupWatchdog(viewerId, sessionId, generation);
    const auto monitor = monitorIndices_.find(viewerId);
    media_.adoptMonitor(monitor == monitorIndices_.end() ? 0 : monitor->second);
    gameStreamViewerIds_.removeAll(viewerId);
    monitorIndices_.erase(viewerId);
    gameStreamDisplaySelections_.erase(viewerId);
    qCInfo(hostServiceLog).noquote() << QStringLiteral("Starting delayed WebRTC fallback for %1 (%2)")
                                            .arg(viewerId, payload.value(u"reason").toVariant().toString());

    const auto done = beginGameStreamNativeAdmission(viewerId, sessionId);
    // Each way out of the teardown below calls this, the exception path included, so the admission
    // begun above is not left open.
    const auto finish = [this, viewerId, sessionId, done] {
        finishGameStreamNativeAdmission(viewerId, sessionId, done);
    };
    try {
        auto revocation = gameStream_->revoke(viewerId);
        const CaptureResponse revoked = co_await std::move(revocation);
        if (!current()) {
            finish();
            co_return;
        }
        if (!revoked.success) {
            qCWarning(hostServiceLog).noquote()
                << QStringLiteral("Could not fully revoke GameStream before WebRTC fallback: ") +
                       revoked.error.value_or(QString());
        }
        co_await media_.closeCompanion(HostCompanionTransport::File, viewerId);
        if (!current()) {
            finish();
            co_return;
        }
        co_await media_.closeCompanion(HostCompanionTransport::Data, viewerId);
    } catch (...) {
        finish();
        throw;
    }
    finish();
    // Covers the wait for the Data companion too. Ownership is checked separately, since
    // releaseWebRtcOwner can clear the peer's owner while the session id stays the same.
    if (!current() || webRtcViewerId_ != viewerId) co_return;

    const HostCaptureHealth after = captureCircuit_.status();
    if (after.blocksCapture()) {
        qCWarning(hostServiceLog).noquote()
            << QStringLiteral(
                   "Suppressing WebRTC fallback for %1 because the macOS capture circuit opened during GameStream "
                   "teardown: %2")
                   .arg(viewerId, macCaptureCircuitMessage(after));
        co_await suppress(after);
        co_return;
    }

    // A missing or null codec skips this block and sets nothing. Other JSON values become text
    // first, so the number 264 turns into "264" and is refused.
    if (payload.contains(u"codec") && !payload.value(u"codec").isNull()) {
        const QString codec = payload.value(u"codec").toVariant().toString();
        if (!isFallbackCodec(codec)) {
            qCWarning(hostServiceLog).noquote()
                << QStringLiteral("Ignoring unsupported WebRTC fallback codec ") + codec;
            if (current()) {
                auto retirement = retireExact(viewerId, sessionId, QStringLiteral("unsupported_webrtc_fallback_codec"));
                co_await std::move(retirement);
            }
            co_return;
        }
        if (!captureService_.isConnected()) {
            co_await captureService_.connect();
            if (!current()) co_return;
        }
        auto change = captureService_.setWebRtcCodec(codec);
        const CaptureResponse changed = co_await std::move(change);
        if (!current()) co_return;
        // A codec that could not be applied does not stop the fallback; WebRTC still starts below.
        if (!changed.success) {
            qCWarning(hostServiceLog).noquote() << QStringLiteral("Could not apply WebRTC fallback codec %1: %2")
                                                       .arg(codec, changed.error.value_or(QString()));
        }
    }
    auto start = media_.ensureWebRtcStarted(viewerId, sessionId, generation);
    co_await std::move(start);
}

void HostViewerService::notifyCaptureUnavailable(const QString& viewerId, const HostCaptureHealth& health,
                                                 const std::optional<QString>& expectedSessionId) {
    const auto session = sessionOf(viewerId);
    // Without a known, non-empty session id nothing is sent. A caller that passes
    // expectedSessionId also sends nothing once the viewer has moved to another session.
    if (!session || session->isEmpty() || (expectedSessionId && expectedSessionId != session)) {
        qCWarning(hostServiceLog).noquote()
            << QStringLiteral(
                   "Cannot send an epoch-bound unavailable notice for %1; deploy the signaling server "
                   "before this client build")
                   .arg(viewerId);
        return;
    }
    const auto sent = signaling_.sendSessionUnavailable(viewerId, macCaptureCircuitRetryAfter(health), *session);
    if (!sent) {
        qCWarning(hostServiceLog).noquote()
            << QStringLiteral("Could not notify %1 that macOS capture is temporarily unavailable: %2")
                   .arg(viewerId, sent.error().message);
    }
}

}  // namespace lumaris::app
