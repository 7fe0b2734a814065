/*
 * Connects the session to its quality control: control-channel replies and reliable-send outcomes
 * flow into quality_, while the session's quality and display calls are forwarded to it. The
 * request methods return quality_'s task directly and add no coroutine or check of their own.
 */
#include "gamestream/gamestream_media_session.hpp"

namespace lumaris::app {

// Called from the session's constructor. It sets three listeners and leaves liveness to
// setControlLivenessListener. The result of handleReply goes back to the control channel, so the
// reply lambda must keep returning it.
void GameStreamMediaSession::listenToControlForQuality() {
    auto& listeners = control_.listeners();
    listeners.reply = [this](const QByteArray& plaintext) { return quality_.handleReply(plaintext); };
    listeners.reliableSuccess = [this] { quality_.onReliableSuccess(); };
    listeners.reliableFailure = [this](std::uint8_t type) { quality_.onReliableFailure(type); };
}

QCoro::Task<std::optional<bool>> GameStreamMediaSession::requestQualityChange(int bitrateKbps, int fps, int height) {
    return quality_.requestQualityChange(bitrateKbps, fps, height);
}

QCoro::Task<std::optional<bool>> GameStreamMediaSession::requestDisplayModes() {
    return quality_.requestDisplayModes();
}

QCoro::Task<std::optional<bool>> GameStreamMediaSession::setHostDisplayResolution(int width, int height) {
    return quality_.setHostDisplayResolution(width, height);
}

void GameStreamMediaSession::setDisplayListeners(GsDisplayModesListener modes, GsDisplayChangeListener change) {
    quality_.setDisplayModesListener(std::move(modes));
    quality_.setDisplayChangeListener(std::move(change));
}

GsQualityFigures GameStreamMediaSession::qualityFigures() const {
    return {.currentBitrateKbps = quality_.currentBitrateKbps(),
            .targetBitrateKbps = quality_.targetBitrateKbps(),
            .currentFps = quality_.currentFps(),
            .targetFps = quality_.targetFps(),
            .dynamicResolutionCeilingHeight = quality_.dynamicResolutionCeilingHeight()};
}

}  // namespace lumaris::app
