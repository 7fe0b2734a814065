#pragma once

#include <cstdint>

#include "gamestream/gamestream_video_latency_window.hpp"
#include "gamestream/gs_frame_accounting.hpp"

namespace lumaris::app {

// What a session's video reception and decoder count for the whole session; what a statistics
// window counts is in `GameStreamStatsWindow`, and the packet counters shared with audio in
// `GameStreamReceptionCounters`. UI loop.
struct GameStreamVideoStatistics {
    std::int64_t videoDatagrams = 0;
    std::int64_t decryptionFailures = 0;
    std::int64_t framesAssembled = 0;
    std::int64_t framesDiscarded = 0;
    // The newest frame the decoder presented.
    GsDecodedFrameTracker decoded;
    GameStreamVideoLatencyWindow latency;

    void resetSession() { *this = {}; }
};

}  // namespace lumaris::app
