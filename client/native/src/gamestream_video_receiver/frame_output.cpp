/*
 * Holds finished frames for the consumer and keeps only an unbroken run of them. When a frame is
 * missing, does not fit or waits too long, the queue is emptied and frames are refused until a key
 * frame comes.
 */
#include "gamestream_video_receiver/frame_output.hpp"

namespace lumaris::native {

void FrameOutput::offer(AssembledFrame frame, std::size_t budget) {
    ++stats.frames_received;
    stats.last_frame_index = frame.frame_index;
    if (frame.keyframe) {
        stats.last_keyframe_index = frame.frame_index;
        stats.dropped_frames += queue_.size();
        queue_.clear();
        stats.queued_bytes = 0;
        stats.awaiting_keyframe = false;
        recovery_requested_ = false;
    } else if (stats.awaiting_keyframe || !last_accepted_ || frame.frame_index != *last_accepted_ + 1) {
        // After frame 41 only frame 42 continues the run; a frame 43 is dropped and starts a
        // recovery.
        ++stats.dropped_frames;
        recover();
        return;
    }
    // Key frames are held to these limits too. A key frame has just cleared recovery_requested_,
    // so refusing it raises idr_serial again.
    if (frame.length > kMaxFrameBytes || queue_.size() >= kMaxQueuedFrames ||
        stats.queued_bytes + frame.length > budget) {
        ++stats.dropped_frames;
        recover();
        return;
    }
    last_accepted_ = frame.frame_index;
    stats.queued_bytes += frame.length;
    queue_.push_back(std::move(frame));
    stats.queued_frames = queue_.size();
}

void FrameOutput::recover() {
    stats.dropped_frames += queue_.size();
    drop_queue();
    last_accepted_.reset();
    stats.awaiting_keyframe = true;
    // Repeated failures raise the serial once; it can rise again only after a key frame has
    // arrived.
    if (!recovery_requested_) {
        ++stats.idr_serial;
        recovery_requested_ = true;
    }
}

void FrameOutput::recover_if_stale(std::chrono::steady_clock::time_point now) {
    if (!queue_.empty() && now - queue_.front().assembled_at > kStaleAfter) recover();
}

std::optional<AssembledFrame> FrameOutput::take(std::chrono::steady_clock::time_point now) {
    // A stale front frame empties the whole queue, so the caller gets nothing rather than old
    // video.
    recover_if_stale(now);
    if (queue_.empty()) return std::nullopt;
    AssembledFrame frame = std::move(queue_.front());
    queue_.pop_front();
    stats.queued_frames = queue_.size();
    stats.queued_bytes -= frame.length;
    return frame;
}

void FrameOutput::close() {
    drop_queue();
    stats.stopped = true;
}

void FrameOutput::drop_queue() {
    queue_.clear();
    stats.queued_frames = 0;
    stats.queued_bytes = 0;
}

}  // namespace lumaris::native
