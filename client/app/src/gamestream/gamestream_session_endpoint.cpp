/*
 * Holds the host identity and the video decoder setup of a session, and makes control calls with
 * that identity. setAuthenticatedEndpoint installs the capability that controlGet, hostRequests
 * and the cancel calls then carry. The setters are refused after disposal and in any status but
 * Disconnected or Error, so neither identity nor decoder changes under a running session.
 */
#include "gamestream/gamestream_log.hpp"
#include "gamestream/gamestream_session_notifier.hpp"

namespace lumaris::app {
namespace {

bool allowsNewIdentity(GsSessionStatus status) {
    return status == GsSessionStatus::Disconnected || status == GsSessionStatus::Error;
}

}  // namespace

std::expected<void, GameStreamError> GameStreamSessionNotifier::setAuthenticatedEndpoint(
    const GameStreamAuthenticatedEndpoint& endpoint) {
    if (disposed_) return std::unexpected(GameStreamError::state(QStringLiteral("GameStream session is disposed")));
    if (!allowsNewIdentity(state_.status)) {
        return std::unexpected(
            GameStreamError::state(QStringLiteral("Client identity cannot change during a session")));
    }
    // Installed into a local first, so that a refused endpoint leaves the previous capability and
    // its server info untouched.
    auto capability = installGameStreamCapability(clock_, endpoint);
    if (!capability) return std::unexpected(capability.error());
    capability_ = std::move(*capability);
    // The server info and the monitor selection belong to the former endpoint and must not be used
    // with the new capability.
    serverInfo_.reset();
    epochCache_.rebind();
    forgetMonitorSelection();
    return {};
}

std::expected<void, GameStreamError> GameStreamSessionNotifier::configureVideoDecoder(GsVideoFrameHandler onFrame,
                                                                                      GsVideoCodecSet codecs) {
    if (disposed_) return std::unexpected(GameStreamError::state(QStringLiteral("GameStream session is disposed")));
    if (!allowsNewIdentity(state_.status)) {
        return std::unexpected(GameStreamError::state(QStringLiteral("Video decoder cannot change during a session")));
    }
    if (codecs.empty()) {
        return std::unexpected(GameStreamError::argument(
            QStringLiteral("supportedCodecs"), QStringLiteral("must contain at least one real decoder capability")));
    }
    // The codecs are copied here because updateState below takes the original; the handler is
    // moved, so it is read back from decoder_ afterwards.
    decoder_ = {std::move(onFrame), codecs};
    // Setting a decoder drops the native receiver, so configureNativeVideoReceiver has to be
    // called after this method, not before.
    media_->setNativeVideoReceiver(nullptr);
    media_->setVideoDecoder(decoder_.onFrame);
    updateState({.decodableVideoCodecs = std::move(codecs)});
    return {};
}

std::expected<void, GameStreamError> GameStreamSessionNotifier::configureNativeVideoReceiver(
    std::shared_ptr<MethodChannelNativeVideoBackend> receiver) {
    if (disposed_ || !allowsNewIdentity(state_.status)) {
        return std::unexpected(
            GameStreamError::state(QStringLiteral("Native video receiver cannot change during a session")));
    }
    media_->setNativeVideoReceiver(std::move(receiver));
    return {};
}

QCoro::Task<std::expected<PinnedNvHttpResponse, GameStreamError>> GameStreamSessionNotifier::controlGet(
    GameStreamControlCall call) {
    return gameStreamControlGet(clock_, relay_, hostAddress_, capability_, std::move(call));
}

GameStreamHostRequest GameStreamSessionNotifier::hostRequests() const {
    // Relay, address and capability are captured by value, so the returned function keeps the
    // identity it was made with even after a new endpoint is set. The clock is captured by
    // reference and must outlive it.
    return [&clock = clock_, relay = relay_, hostAddress = hostAddress_,
            capability = capability_](GameStreamControlCall call) {
        return gameStreamControlGet(clock, relay, hostAddress, capability, call);
    };
}

// Uses its parameters alone, held in the coroutine frame, so it can finish after the notifier is
// gone; only the clock must live on. A failed cancel is logged and not reported to the caller.
QCoro::Task<> GameStreamSessionNotifier::cancelRemoteStream(Clock& clock, GameStreamControlRelay relay,
                                                            QString hostAddress, GameStreamCapability capability) {
    // Without a launch identity no request is sent.
    if (!requireLaunchIdentity(capability)) co_return;
    GameStreamControlCall call{.path = QStringLiteral("/cancel"), .timeout = kCancelLimit};
    const auto reply = co_await gameStreamControlGet(clock, std::move(relay), std::move(hostAddress),
                                                     std::move(capability), std::move(call));
    if (!reply) {
        qCDebug(gameStreamSessionLog).noquote()
            << QStringLiteral("Remote stream cancel failed: ") + reply.error().message;
    }
}

QCoro::Task<> GameStreamSessionNotifier::cancelRemoteSession() {
    return cancelRemoteStream(clock_, relay_, hostAddress_, capability_);
}

}  // namespace lumaris::app
