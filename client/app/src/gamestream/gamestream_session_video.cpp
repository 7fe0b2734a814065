/*
 * Filters what the video decoder reports before it reaches the session's media part. Reports are
 * dropped without error once the session is disposed, and all but backpressure also need the
 * Streaming status. A valid decoded size that differs from the state is published through
 * updateState as well.
 */
#include "gamestream/gamestream_log.hpp"
#include "gamestream/gamestream_session_notifier.hpp"

namespace lumaris::app {
namespace {

constexpr int kMaxDecodedDimension = 65'535;

}  // namespace

bool GameStreamSessionNotifier::isStreaming() const {
    return !disposed_ && state_.status == GsSessionStatus::Streaming;
}

void GameStreamSessionNotifier::reportVideoTelemetry(const GameStreamVideoTelemetry& telemetry) {
    if (isStreaming()) media_->recordVideoTelemetry(telemetry);
}

void GameStreamSessionNotifier::reportFrameDecoded(std::int64_t frameIndex) {
    if (isStreaming()) media_->recordFrameDecoded(frameIndex);
}

// Unlike the other reports, this one does not need the Streaming status, only a session that is
// not disposed.
void GameStreamSessionNotifier::reportDecoderBackpressure() {
    if (!disposed_) media_->recordDecoderBackpressure();
}

void GameStreamSessionNotifier::reportDecodedDimensions(int width, int height) {
    if (!isStreaming()) return;
    if (width < 1 || width > kMaxDecodedDimension || height < 1 || height > kMaxDecodedDimension) return;
    media_->reportDecodedDimensions(width, height);
    // media_ has already received the size by now; a repeat of the known size stops here, so the
    // state update and the log line happen only on a change.
    if (state_.width == width && state_.height == height) return;
    updateState({.width = width, .height = height});
    qCInfo(gameStreamSessionLog).noquote()
        << QStringLiteral("Decoder output dimensions changed to %1x%2").arg(width).arg(height);
}

}  // namespace lumaris::app
