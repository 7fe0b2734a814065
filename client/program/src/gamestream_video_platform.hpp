#pragma once

#include <functional>
#include <memory>

#include "gamestream_video_receiver_bridge.hpp"
#include "gamestream_video_session_budget.hpp"
#include "monotonic_clock.hpp"
#include "serial_queue.hpp"
#include "video_decompression.hpp"

namespace lumaris::program {

// Runs work later on the main thread, in the order it was posted.
using MainThreadPost = std::function<void(std::function<void()> work)>;

// What GameStream video decoding stands on: the decompression facility, the serial queues, the
// uptime clock of telemetry, the process's session budget and the way to the main thread.
struct GameStreamVideoPlatform {
    std::shared_ptr<platform::VideoDecompression> decompression;
    std::shared_ptr<platform::Dispatch> dispatch;
    std::shared_ptr<const platform::MonotonicClock> clock;
    std::shared_ptr<GameStreamVideoSessionBudget> budget;
    MainThreadPost postToMain;
    // The native video receiver, loaded once on first use; null when it is absent.
    std::function<std::shared_ptr<const GameStreamVideoReceiverBridge>()> receiverBridge;
};

// Posts through the Qt event loop of the application object.
MainThreadPost qtMainThreadPost();

// Decompression on libavcodec, the system's monotonic clock and timers, a budget of its own and
// the Qt main thread: one per process.
GameStreamVideoPlatform systemGameStreamVideoPlatform();

}  // namespace lumaris::program
