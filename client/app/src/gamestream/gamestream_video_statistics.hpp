#pragma once

#include <cstdint>

#include "gamestream/gamestream_video_latency_window.hpp"
#include "gamestream/gs_frame_accounting.hpp"

namespace lumaris::app {

// What a session's video reception, hand-off and decoder report for the session's statistics.
// The packet counters shared with audio are `GameStreamReceptionCounters`. UI loop.
struct GameStreamVideoStatistics {
    // Counted for the whole session.
    std::int64_t videoDatagrams = 0;
    std::int64_t decryptionFailures = 0;
    std::int64_t framesAssembled = 0;
    std::int64_t parityRepairs = 0;

    // Counted per statistics window: whoever reads them for a window sets them back with
    // `resetWindow`.
    std::int64_t framesDiscarded = 0;
    std::int64_t handoffs = 0;
    std::int64_t handoffAgeSumUs = 0;
    std::int64_t handoffAgeMaxUs = 0;
    std::int64_t handoffDrops = 0;
    std::int64_t decoderBackpressureEvents = 0;
    GsFrameAccounting frames;
    GameStreamVideoLatencyWindow latency;

    void resetWindow() {
        framesDiscarded = handoffs = handoffAgeSumUs = handoffAgeMaxUs = handoffDrops = decoderBackpressureEvents = 0;
        frames.resetWindow();
    }
    void resetSession() { *this = {}; }
};

}  // namespace lumaris::app
