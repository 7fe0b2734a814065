#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "clock.hpp"
#include "gamestream_video_receiver/receiver_stats.hpp"
#include "poisoning_mutex.hpp"

namespace lumaris::native {

// One assembled access unit. Its bytes are handed to the caller as they are, without a copy.
struct AssembledFrame {
    std::chrono::steady_clock::time_point assembled_at;
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t length = 0;
    std::uint32_t frame_index = 0;
    std::uint32_t timestamp = 0;
    std::uint16_t packet_count = 0;
    bool keyframe = false;
};

// The output queue and the receiver's statistics, shared between the receive thread and the
// callers under the receiver's lock. It releases only an unbroken run of frames that begins
// with a key frame; when continuity is lost it flushes itself and waits for the next key
// frame, counting one recovery episode in `idr_serial` until a key frame is accepted.
class FrameOutput {
public:
    static constexpr std::size_t kMaxQueuedFrames = 48;
    static constexpr std::size_t kMaxFrameBytes = 16u << 20;
    static constexpr std::chrono::milliseconds kStaleAfter{500};

    ReceiverStats stats;

    // Queues an assembled frame if it continues the run and fits `budget` bytes of queue.
    void offer(AssembledFrame frame, std::size_t budget);
    // Flushes the queue (counted as dropped) and waits for a key frame.
    void recover();
    // The next recovery starts a new episode even if no key frame came since the last one.
    void forget_recovery_request() { recovery_requested_ = false; }
    // Recovers when the oldest queued frame was assembled more than kStaleAfter before `now`.
    void recover_if_stale(std::chrono::steady_clock::time_point now);
    // The oldest queued frame, unless it went stale.
    std::optional<AssembledFrame> take(std::chrono::steady_clock::time_point now);
    // Empties the queue without counting the frames as dropped, for a receiver that ends.
    void close();

private:
    void drop_queue();

    std::deque<AssembledFrame> queue_;
    std::optional<std::uint32_t> last_accepted_;
    bool recovery_requested_ = false;
};

// The output behind the receiver's lock. A holder that failed midway leaves the lock broken;
// the receiver then looks stopped to its callers, and counter updates are skipped.
using ReceiverOutput = service::PoisoningMutex<FrameOutput>;

// Runs `update` under the receiver's lock, unless the lock is broken.
template <typename Update>
void update_output(ReceiverOutput& output, Update&& update) {
    if (auto held = output.lock()) update(**held);
}

}  // namespace lumaris::native
