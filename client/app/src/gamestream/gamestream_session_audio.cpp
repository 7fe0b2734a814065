/*
 * Installs and removes the audio packet handler, keeping the notifier's copy and the media
 * session's in step.
 */
#include "gamestream/gamestream_session_notifier.hpp"

namespace lumaris::app {

std::expected<void, GameStreamError> GameStreamSessionNotifier::configureAudioDecoder(GsAudioPacketHandler handler) {
    if (disposed_) return std::unexpected(GameStreamError::state(QStringLiteral("GameStream session is disposed")));
    const auto status = state_.status;
    // A swap is also allowed while streaming, but not on the way there, as in Connecting or
    // Launching.
    if (status != GsSessionStatus::Disconnected && status != GsSessionStatus::Error &&
        status != GsSessionStatus::Streaming) {
        return std::unexpected(GameStreamError::state(QStringLiteral("Audio decoder cannot change during a session")));
    }
    audioDecoder_ = std::move(handler);
    media_->setAudioDecoder(audioDecoder_);
    return {};
}

void GameStreamSessionNotifier::clearAudioDecoder(const GsAudioPacketHandler& handler) {
    // A former owner that clears late must not remove the handler that has since replaced its own.
    if (audioDecoder_ != handler) return;
    audioDecoder_.reset();
    media_->setAudioDecoder(nullptr);
}

}  // namespace lumaris::app
