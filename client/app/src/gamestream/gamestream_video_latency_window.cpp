/*
 * Gathers per-frame decoder timings into sums and turns them into averages when a snapshot is
 * taken. record adds to the window, and snapshotAndReset reads and clears it, while counter
 * baselines carry over to the next window.
 */
#include "gamestream/gamestream_video_latency_window.hpp"

namespace lumaris::app {

void GameStreamVideoLatencyWindow::record(const GameStreamVideoTelemetry& telemetry) {
    ++records_;
    if (telemetry.gpuSurface) {
        ++gpuSurfaceFrames_;
        if (telemetry.cpuFallback) ++gpuCpuFallbackFrames_;
    }
    inputCopyUs_ += telemetry.inputCopyUs;
    queueUs_ += telemetry.queueUs;
    decodeUs_ += telemetry.decodeUs;
    nativeTotalUs_ += telemetry.nativeTotalUs;
    completionDispatchUs_ += telemetry.completionDispatchUs;
    channelRoundTripUs_ += telemetry.channelRoundTripUs;
    // Not every frame has this timing, so it gets its own sample count as divisor.
    if (telemetry.publishToTexturePullUs) {
        texturePullUs_ += *telemetry.publishToTexturePullUs;
        ++texturePullSamples_;
    }
    // These are running totals from the decoder, so the latest value replaces the previous one
    // instead of being summed.
    backpressure_.observe(telemetry.backpressureRejections);
    lateOutputDrops_.observe(telemetry.lateOutputDrops);
    deviceRecoveries_.observe(telemetry.deviceRecoveries);
}

GameStreamVideoLatencySnapshot GameStreamVideoLatencyWindow::snapshotAndReset() {
    // Also keeps the averages from dividing by zero.
    if (records_ == 0) return {};
    // Microseconds to milliseconds per record: 6000 µs over 3 records gives 2.0.
    const auto average = [this](std::int64_t sumUs) { return double(sumUs) / double(records_) / 1000.0; };
    const GameStreamVideoLatencySnapshot snapshot{
        .samples = records_,
        .inputCopyMs = average(inputCopyUs_),
        .queueMs = average(queueUs_),
        .decodeMs = average(decodeUs_),
        .nativeTotalMs = average(nativeTotalUs_),
        .completionDispatchMs = average(completionDispatchUs_),
        .channelRoundTripMs = average(channelRoundTripUs_),
        .publishToTexturePullMs =
            texturePullSamples_ > 0 ? double(texturePullUs_) / double(texturePullSamples_) / 1000.0 : 0.0,
        .texturePullSamples = texturePullSamples_,
        .backpressureRejections = backpressure_.take(),
        .lateOutputDrops = lateOutputDrops_.take(),
        .gpuSurfaceFrames = gpuSurfaceFrames_,
        .gpuCpuFallbackFrames = gpuCpuFallbackFrames_,
        .deviceRecoveries = deviceRecoveries_.take(),
    };
    // The three Counter members are left alone, since take() has already moved their baselines.
    records_ = inputCopyUs_ = queueUs_ = decodeUs_ = nativeTotalUs_ = completionDispatchUs_ = channelRoundTripUs_ = 0;
    texturePullUs_ = texturePullSamples_ = gpuSurfaceFrames_ = gpuCpuFallbackFrames_ = 0;
    return snapshot;
}

}  // namespace lumaris::app
