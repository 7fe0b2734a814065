#pragma once

#include <atomic>
#include <memory>

#include "clock.hpp"
#include "gamestream_video_receiver/command_queue.hpp"
#include "gamestream_video_receiver/frame_output.hpp"

namespace lumaris::native {

// What a receiver's callers and its receive thread share; it lives while either holds it.
// Lock order: the receiver table's lock, then `output`'s, never the other way round.
struct ReceiverRecord {
    explicit ReceiverRecord(std::shared_ptr<const service::Clock> time_source) : clock(std::move(time_source)) {}

    CommandQueue commands;
    ReceiverOutput output;
    // Set by stop and by the receive thread when it ends; read by the thread every turn.
    std::atomic<bool> stop{false};
    const std::shared_ptr<const service::Clock> clock;
};

}  // namespace lumaris::native
