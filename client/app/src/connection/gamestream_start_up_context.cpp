#include "connection/gamestream_start_up_context.hpp"

namespace lumaris::app {

ConnectionManagerNotifier::StartUpContext::StartUpContext(ConnectionManagerNotifier& manager, DeviceInfo target,
                                                          std::int64_t generation)
    : manager_(manager), lifetime_(manager.lifetime_), target_(std::move(target)), generation_(generation) {}

bool ConnectionManagerNotifier::StartUpContext::isCurrent() const {
    return !lifetime_.expired() && manager_.isCurrent(generation_);
}

void ConnectionManagerNotifier::StartUpContext::beginConnecting() {
    if (!isCurrent()) return;
    manager_.setState({.mode = ConnectionMode::GameStreamDirect,
                       .phase = ConnectionPhase::GameStreamConnecting,
                       .isConnected = false,
                       .gameStreamUsesStunP2P = target_.gameStreamControlViaSignaling,
                       .clearGameStreamMedia = true,
                       .clearVideoSurface = true,
                       .clearGameStreamDisplayModes = true});
}

void ConnectionManagerNotifier::StartUpContext::adoptSession(GameStreamSessionNotifier& session,
                                                             const GameStreamRateFigureSource& rates) {
    if (!isCurrent()) return;
    adopted_ = &session;
    manager_.gameStream_.session = &session;
    manager_.gameStream_.rates = &rates;
}

WebRtcViewerSession* ConnectionManagerNotifier::StartUpContext::recoveryCompanion() const {
    return isCurrent() && target_.gameStreamRecoveryOnly ? manager_.recoveryCompanion_ : nullptr;
}

void ConnectionManagerNotifier::StartUpContext::adoptCompanion(WebRtcViewerSession& companion) {
    if (isCurrent()) manager_.gameStream_.companion = &companion;
}

void ConnectionManagerNotifier::StartUpContext::rememberMutedWebRtcAudio(WebRtcViewerSession& session) {
    if (isCurrent()) manager_.mutedWebRtcAudio_ = &session;
}

void ConnectionManagerNotifier::StartUpContext::commit(const GameStreamMediaInfo& media,
                                                       const GameStreamVideoDimensions& dimensions,
                                                       const VideoSurfaceHandle& surface) {
    if (!isCurrent()) return;
    manager_.setState({.mode = ConnectionMode::GameStreamDirect,
                       .phase = ConnectionPhase::GameStreamConnected,
                       .isConnected = true,
                       .videoSurface = surface,
                       .gameStreamMedia = media,
                       .gameStreamVideoDimensions = dimensions});
}

QCoro::Task<bool> ConnectionManagerNotifier::StartUpContext::fallBack(QString reason) {
    if (lifetime_.expired()) co_return false;
    // The failed stream is no longer the connection's.
    if (adopted_ != nullptr && manager_.gameStream_.session == adopted_) manager_.gameStream_ = {};
    co_return co_await manager_.useWebRtcFallback(target_, generation_, std::move(reason));
}

}  // namespace lumaris::app
