#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "gamestream/gamestream_video_latency_window.hpp"

namespace lumaris::app {

// The decoder's latency figures over one statistics window.
using GameStreamLatencySnapshot = GameStreamVideoLatencySnapshot;

// What the video side counts for the one-second statistics tick, which reads the window and then
// clears it (parity repairs excepted: they count for the whole session). Packets received and lost
// are read from the session's reception counters. UI loop.
struct GameStreamStatsWindow {
    std::int64_t receivedFrames = 0;
    std::int64_t decodedFrames = 0;
    std::int64_t incompleteFrames = 0;
    std::int64_t backPressureEvents = 0;
    std::int64_t handoffCount = 0;
    std::chrono::microseconds handoffSum{0};
    std::chrono::microseconds handoffMaximum{0};
    std::int64_t handoffDrops = 0;
    std::int64_t parityRepairs = 0;
    // The latency window's snapshot, which it resets; empty while no decoder reports latency.
    std::function<GameStreamLatencySnapshot()> snapshotLatency;
    // Discards the incomplete frames that ran out of time, before the window is read.
    std::function<void()> expireIncompleteFrames;

    void recordHandoff(std::chrono::microseconds took) {
        ++handoffCount;
        handoffSum += took;
        if (took > handoffMaximum) handoffMaximum = took;
    }
    void clearWindow() {
        receivedFrames = decodedFrames = incompleteFrames = backPressureEvents = handoffCount = handoffDrops = 0;
        handoffSum = handoffMaximum = std::chrono::microseconds{0};
    }
};

}  // namespace lumaris::app
