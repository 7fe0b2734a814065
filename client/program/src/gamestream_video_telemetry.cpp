/*
 * Turns the figures gathered for one finished access unit into the map sent with its reply. The
 * durations are derived here from three uptime stamps; the other entries are copied or constant.
 */
#include "gamestream_video_telemetry.hpp"

namespace lumaris::program {
namespace {

// Whole microseconds from `from` to `to`, 0 when negative.
std::int64_t microsecondsBetween(std::uint64_t from, std::uint64_t to) {
    // The test also prevents the unsigned difference from wrapping to a huge number. Fractions are
    // cut off: 1,999 ns gives 1.
    return to > from ? static_cast<std::int64_t>((to - from) / 1000) : 0;
}

}  // namespace

engine::ValueMap telemetryMap(const GameStreamVideoTelemetry& t) {
    const auto& times = t.times;
    const bool started = times.decodeStartedAtNs != 0;
    // A unit that never reached the decoder counts as queued until it finished. Accepted at
    // 1,000,000 ns, started at 4,000,000 and finished at 9,000,000 gives 3,000 us queued and 5,000
    // decoding; without a start it is 8,000 and 0.
    const auto queueEnd = started ? times.decodeStartedAtNs : times.finishedAtNs;
    engine::ValueMap map{
        {"frameIndex", t.frameIndex},
        {"framePublished", t.framePublished},
        {"encodedBytes", t.encodedBytes},
        {"decodedBytes", t.decodedBytes},
        {"inputCopyUs", std::int64_t{0}},
        {"queueUs", microsecondsBetween(times.acceptedAtNs, queueEnd)},
        {"decodeUs", started ? microsecondsBetween(times.decodeStartedAtNs, times.finishedAtNs) : 0},
        {"publishNotifyUs", std::int64_t{0}},
        {"nativeTotalUs", microsecondsBetween(times.acceptedAtNs, times.finishedAtNs)},
        {"completionDispatchUs", std::int64_t{0}},
        {"texturePullFrameIndex", t.pulls.lastPulledFrameIndex},
        {"publishToTexturePullUs", t.pulls.lastPullLatencyUs},
        {"texturePullCount", t.pulls.pullCount},
        {"backpressureRejections", t.backpressureRejections},
        {"lateOutputDrops", t.lateOutputDrops},
        {"framesRendered", t.framesRendered},
        {"framesDecoded", t.framesDecoded},
        {"pendingInputUnits", t.pendingInputUnits},
        {"nativeOutstandingUnits", t.pendingInputUnits},
        {"nativeOutstandingBytes", t.outstandingBytes},
        {"gpuSurface", true},
        {"gpuSurfaceBytes", t.decodedBytes},
        {"cpuFallback", false},
        {"requiresKeyframe", t.requiresKeyframe},
        {"deviceRecoveries", t.deviceRecoveries},
    };
    // Without an image both keys are absent rather than zero, so a reader must allow for their
    // absence.
    if (t.outputSize) {
        map.set("outputWidth", t.outputSize->width);
        map.set("outputHeight", t.outputSize->height);
    }
    return map;
}

}  // namespace lumaris::program
