#pragma once

#include <cstdint>

#include "gamestream/gamestream_video_telemetry.hpp"

namespace lumaris::app {

// The decoder's telemetry of one statistics window, averaged: timings in milliseconds, and the
// increases of the decoder's own counters.
struct GameStreamVideoLatencySnapshot {
    std::int64_t samples = 0;
    double inputCopyMs = 0;
    double queueMs = 0;
    double decodeMs = 0;
    double nativeTotalMs = 0;
    double completionDispatchMs = 0;
    double channelRoundTripMs = 0;
    double publishToTexturePullMs = 0;
    std::int64_t texturePullSamples = 0;
    std::int64_t backpressureRejections = 0;
    std::int64_t lateOutputDrops = 0;
    std::int64_t gpuSurfaceFrames = 0;
    std::int64_t gpuCpuFallbackFrames = 0;
    std::int64_t deviceRecoveries = 0;

    bool operator==(const GameStreamVideoLatencySnapshot&) const = default;
};

// Sums the telemetry of a statistics window; the decoder's counters are tracked per session
// against their value at the last snapshot. UI loop.
class GameStreamVideoLatencyWindow {
public:
    void record(const GameStreamVideoTelemetry& telemetry);
    // The window's averages and counter increases; an empty window answers zeros and keeps the
    // baselines.
    GameStreamVideoLatencySnapshot snapshotAndReset();
    void resetSession() { *this = {}; }

private:
    // One of the decoder's counters: its latest value and its value at the last snapshot.
    struct Counter {
        std::int64_t latest = 0;
        std::int64_t baseline = 0;
        bool seen = false;

        void observe(std::int64_t value) {
            latest = value;
            seen = true;
        }
        // A counter below its baseline restarted, so all of it is new.
        std::int64_t take() {
            if (!seen) return 0;
            const std::int64_t increase = latest >= baseline ? latest - baseline : latest;
            baseline = latest;
            return increase;
        }
    };

    std::int64_t records_ = 0;
    std::int64_t inputCopyUs_ = 0;
    std::int64_t queueUs_ = 0;
    std::int64_t decodeUs_ = 0;
    std::int64_t nativeTotalUs_ = 0;
    std::int64_t completionDispatchUs_ = 0;
    std::int64_t channelRoundTripUs_ = 0;
    std::int64_t texturePullUs_ = 0;
    std::int64_t texturePullSamples_ = 0;
    std::int64_t gpuSurfaceFrames_ = 0;
    std::int64_t gpuCpuFallbackFrames_ = 0;
    Counter backpressure_;
    Counter lateOutputDrops_;
    Counter deviceRecoveries_;
};

}  // namespace lumaris::app
