/*
 * Gathers video shards into frames, assembles a frame once it is complete and offers the result to
 * the output. The caller asks admits() before decrypting and then calls take_shard(), which makes
 * room, stores the shard and may go on to finish(). Frames in assembly and the output queue share
 * one byte limit, so total_bytes_ must follow each insertion into and removal from frames_. Apart
 * from drop_all(), giving up a frame still in assembly goes through discard(), which counts the
 * loss and makes the output wait for a key frame.
 */
#include "gamestream_video_receiver/frame_assembler.hpp"

#include <algorithm>

namespace lumaris::native {

FrameAssembler::FrameAssembler(ReceiverOutput& output, const std::atomic<bool>& stop, const service::Clock& clock,
                               FrameAssemblerLimits limits)
    : output_(output), stop_(stop), clock_(clock), limits_(limits) {}

bool FrameAssembler::admits(std::uint32_t frame_index) const {
    if (last_completed_ && !frame_newer(frame_index, *last_completed_)) return false;
    if (std::ranges::find(rejected_, frame_index) != rejected_.end()) return false;
    // With max_frames 4 and newest frame 10, frame 7 is still taken but frame 6 is not, since 10 -
    // 6 reaches 4. The unsigned difference also holds across the wrap: 1 - 4294967295 is 2.
    if (newest_started_ && !frame_newer(frame_index, *newest_started_) &&
        *newest_started_ - frame_index >= limits_.max_frames) {
        return false;
    }
    return true;
}

void FrameAssembler::take_shard(const service::VideoPacketHeader& header, std::vector<std::uint8_t> plaintext) {
    const std::uint32_t index = header.frame_index;
    // The queue's size is read once: evictions below flush it, but the shard is judged
    // against the memory the receiver held when it arrived.
    const std::size_t queued = queued_bytes();
    if (!make_room(queued, plaintext.size())) return;
    // Looked up only after making room, since that may have evicted this very frame; the shard
    // then starts it afresh.
    auto entry = frames_.find(index);
    if (entry == frames_.end()) {
        // max_frames must be at least 1, or oldest_frame() would be called on an empty map.
        while (frames_.size() >= limits_.max_frames) {
            discard(oldest_frame());
            if (!make_room(queued, plaintext.size())) return;
        }
        entry = frames_.emplace(index, PartialFrame(header, clock_.monotonic_now())).first;
    }

    const std::size_t length = plaintext.size();
    switch (entry->second.place(header, std::move(plaintext))) {
        case PartialFrame::Placement::Repeat:
            return;
        case PartialFrame::Placement::Rejected:
            reject(index);
            return;
        case PartialFrame::Placement::Stored:
            break;
    }
    total_bytes_ += length;
    // Only a stored shard moves the window that admits() checks; a rejected or repeated one leaves
    // it where it was.
    if (!newest_started_ || frame_newer(index, *newest_started_)) newest_started_ = index;
    update_output(output_, [](FrameOutput& output) { ++output.stats.packets_received; });

    PartialFrame& frame = entry->second;
    if (!frame.complete()) return;
    // Assembly needs memory beyond the stored shards, so even a complete frame is given up when
    // that extra does not fit.
    if (total_bytes_ + queued + frame.assembly_extra() > limits_.max_bytes) {
        discard(index);
        update_output(output_, [](FrameOutput& output) { output.recover(); });
        return;
    }
    // Moved out before the erase, which destroys the entry that frame refers to.
    PartialFrame completed = std::move(frame);
    frames_.erase(entry);
    total_bytes_ -= completed.bytes_stored();
    finish(std::move(completed));
}

void FrameAssembler::finish(PartialFrame frame) {
    auto unit = frame.assemble(stop_, *codes_);
    if (!unit) {
        update_output(output_, [](FrameOutput& output) {
            ++output.stats.incomplete_frames;
            output.recover();
        });
        return;
    }
    const std::uint32_t index = frame.frame_index();
    last_completed_ = index;
    std::vector<std::uint32_t> superseded;
    for (const auto& [other, partial] : frames_) {
        if (!frame_newer(other, index)) superseded.push_back(other);
    }
    // This must come before the offer, because each discard empties the output queue and demands a
    // key frame. A completed key frame lifts that demand, while any other frame that overtook an
    // older one is then dropped by offer().
    for (const std::uint32_t other : superseded) discard(other);

    AssembledFrame assembled{.assembled_at = clock_.monotonic_now(),
                             .bytes = std::move(unit->bytes),
                             .length = unit->length,
                             .frame_index = index,
                             .timestamp = frame.timestamp(),
                             .packet_count = frame.packet_count(),
                             .keyframe = frame.keyframe()};
    // The subtraction is unsigned, so it is held at 0 instead of wrapping. With a limit of 1000
    // bytes and 300 in assembly the budget is 700, or kMaxAccessUnitBytes if that is smaller.
    const std::size_t budget =
        std::min(limits_.max_bytes > total_bytes_ ? limits_.max_bytes - total_bytes_ : 0, kMaxAccessUnitBytes);
    update_output(output_, [&](FrameOutput& output) {
        if (stop_.load()) return;
        output.stats.fec_recovered += unit->repaired_blocks;
        output.offer(std::move(assembled), budget);
    });
}

namespace {

bool is_late(const PartialFrame& frame, std::chrono::steady_clock::time_point now) {
    // Age counts from the first shard, however recent the last one is; exactly 150 ms is not yet
    // late.
    return now - frame.first_shard_at() >
           (frame.keyframe() ? FrameAssembler::kKeyframeExpiry : FrameAssembler::kFrameExpiry);
}

}  // namespace

bool FrameAssembler::has_late_frame(std::chrono::steady_clock::time_point now) const {
    return std::ranges::any_of(frames_, [now](const auto& entry) { return is_late(entry.second, now); });
}

void FrameAssembler::expire(std::chrono::steady_clock::time_point now) {
    std::vector<std::uint32_t> expired;
    for (const auto& [index, frame] : frames_) {
        if (is_late(frame, now)) expired.push_back(index);
    }
    // Discarding erases from frames_, so it has to wait until the loop over the map is done.
    for (const std::uint32_t index : expired) discard(index);
}

void FrameAssembler::discard(std::uint32_t frame_index) {
    const auto entry = frames_.find(frame_index);
    if (entry == frames_.end()) return;
    const PartialFrame& frame = entry->second;
    // A frame of 12 packets with 9 stored counts 3 as lost.
    const std::size_t missing =
        frame.packet_count() > frame.shards_stored() ? frame.packet_count() - frame.shards_stored() : 0;
    total_bytes_ -= frame.bytes_stored();
    frames_.erase(entry);
    update_output(output_, [&](FrameOutput& output) {
        output.stats.packets_lost += missing;
        ++output.stats.incomplete_frames;
        output.recover();
    });
}

// The completed, newest and rejected indices are kept, so admits() goes on judging frames by them.
void FrameAssembler::drop_all() {
    frames_.clear();
    total_bytes_ = 0;
}

std::size_t FrameAssembler::queued_bytes() {
    std::size_t queued = 0;
    update_output(output_, [&](FrameOutput& output) { queued = output.stats.queued_bytes; });
    return queued;
}

std::uint32_t FrameAssembler::oldest_frame() const {
    // The map sorts by plain number, so its first entry need not be the oldest: after a wrap,
    // 4294967295 is older than 0.
    std::uint32_t oldest = frames_.begin()->first;
    for (const auto& [index, frame] : frames_) {
        if (frame_older(index, oldest)) oldest = index;
    }
    return oldest;
}

bool FrameAssembler::make_room(std::size_t queued, std::size_t length) {
    // The queued figure stays fixed here; only bytes in assembly are freed. With a limit of 1000,
    // 600 in assembly, 300 queued and 200 arriving, evicting a 250-byte frame brings 1100 down to
    // 850.
    while (total_bytes_ + queued + length > limits_.max_bytes) {
        if (frames_.empty()) {
            update_output(output_, [](FrameOutput& output) { output.recover(); });
            return false;
        }
        discard(oldest_frame());
    }
    return true;
}

void FrameAssembler::reject(std::uint32_t frame_index) {
    rejected_.push_back(frame_index);
    // The ninth rejection pushes out the first; until then admits() refuses that frame.
    if (rejected_.size() > kRememberedRejections) rejected_.pop_front();
    discard(frame_index);
}

}  // namespace lumaris::native
