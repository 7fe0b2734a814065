#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "clock.hpp"
#include "gamestream/media_datagram.hpp"
#include "gamestream_video_receiver/frame_output.hpp"
#include "gamestream_video_receiver/partial_frame.hpp"

namespace lumaris::native {

struct FrameAssemblerLimits {
    std::size_t max_frames = 1;  // frames in assembly at once, and the reordering window
    std::size_t max_bytes = 1;   // shared by frames in assembly and the output queue
};

// Collects the decrypted shards of the frames in assembly and offers each completed frame to
// the output. Owned by the receive thread alone; it takes the receiver's lock only to count
// and to offer, never while it repairs or copies.
class FrameAssembler {
public:
    static constexpr std::chrono::milliseconds kFrameExpiry{150};
    static constexpr std::chrono::milliseconds kKeyframeExpiry{500};
    static constexpr std::size_t kRememberedRejections = 8;

    FrameAssembler(ReceiverOutput& output, const std::atomic<bool>& stop, const service::Clock& clock,
                   FrameAssemblerLimits limits);

    // Whether a datagram of this frame may still be used; asked before decrypting it.
    bool admits(std::uint32_t frame_index) const;
    void take_shard(const service::VideoPacketHeader& header, std::vector<std::uint8_t> plaintext);
    // Whether a frame's first shard came more than 150 ms (key frames 500 ms) ago.
    bool has_late_frame(std::chrono::steady_clock::time_point now) const;
    // Gives up those frames.
    void expire(std::chrono::steady_clock::time_point now);
    // Gives up one frame in assembly, counting it as lost, and starts a recovery.
    void discard(std::uint32_t frame_index);
    // Forgets every frame in assembly without counting them.
    void drop_all();

    std::size_t frames_in_assembly() const { return frames_.size(); }
    std::size_t bytes_in_assembly() const { return total_bytes_; }

private:
    std::size_t queued_bytes();
    std::uint32_t oldest_frame() const;
    // Evicts the oldest frames until `length` more bytes fit; false when even an empty
    // assembler has no room, after recovering the output.
    bool make_room(std::size_t queued, std::size_t length);
    void reject(std::uint32_t frame_index);
    void finish(PartialFrame frame);

    ReceiverOutput& output_;
    const std::atomic<bool>& stop_;
    const service::Clock& clock_;
    FrameAssemblerLimits limits_;
    const std::shared_ptr<service::ReedSolomonCodeCache> codes_ = service::ReedSolomonCodeCache::shared();
    std::map<std::uint32_t, PartialFrame> frames_;
    std::size_t total_bytes_ = 0;
    std::optional<std::uint32_t> last_completed_;
    std::optional<std::uint32_t> newest_started_;
    std::deque<std::uint32_t> rejected_;
};

// Frame indices wrap at 2^32: a is newer than b when a - b, as a signed 32-bit number, is
// positive.
inline bool frame_newer(std::uint32_t a, std::uint32_t b) {
    return a != b && static_cast<std::int32_t>(a - b) >= 0;
}
inline bool frame_older(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}

}  // namespace lumaris::native
