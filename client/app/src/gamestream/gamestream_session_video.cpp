#include "gamestream/gamestream_log.hpp"
#include "gamestream/gamestream_session_notifier.hpp"

namespace lumaris::app {
namespace {

constexpr int kMaxDecodedDimension = 65'535;

}  // namespace

GameStreamVideoStatistics* GameStreamSessionNotifier::streamingVideoStatistics() const {
    if (disposed_ || state_.status != GsSessionStatus::Streaming) return nullptr;
    return media_->videoStatistics();
}

void GameStreamSessionNotifier::reportVideoTelemetry(const GameStreamVideoTelemetry& telemetry) {
    if (auto* statistics = streamingVideoStatistics()) statistics->latency.record(telemetry);
}

void GameStreamSessionNotifier::reportFrameDecoded(std::int64_t frameIndex) {
    if (auto* statistics = streamingVideoStatistics()) (void)statistics->frames.recordDecoded(frameIndex);
}

void GameStreamSessionNotifier::reportDecoderBackpressure() {
    if (disposed_) return;
    if (auto* statistics = media_->videoStatistics()) ++statistics->decoderBackpressureEvents;
}

void GameStreamSessionNotifier::reportDecodedDimensions(int width, int height) {
    if (disposed_ || state_.status != GsSessionStatus::Streaming) return;
    if (width < 1 || width > kMaxDecodedDimension || height < 1 || height > kMaxDecodedDimension) return;
    if (state_.width == width && state_.height == height) return;
    updateState({.width = width, .height = height});
    qCInfo(gameStreamSessionLog).noquote()
        << QStringLiteral("Decoder output dimensions changed to %1x%2").arg(width).arg(height);
}

}  // namespace lumaris::app
