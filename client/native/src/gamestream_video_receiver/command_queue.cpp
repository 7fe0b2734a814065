/*
 * Passes commands between threads in first-in, first-out order, with one mutex guarding both the
 * contents and the closed flag.
 */
#include "gamestream_video_receiver/command_queue.hpp"

namespace lumaris::native {

CommandQueue::PushResult CommandQueue::try_push(const ReceiverCommand& command) {
    std::lock_guard lock(mutex_);
    if (closed_) return PushResult::Closed;
    if (commands_.size() >= kCapacity) return PushResult::Full;
    commands_.push_back(command);
    return PushResult::Queued;
}

std::optional<ReceiverCommand> CommandQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (commands_.empty()) return std::nullopt;
    ReceiverCommand command = commands_.front();
    commands_.pop_front();
    return command;
}

void CommandQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Commands still waiting are dropped, so try_pop finds nothing after closing, and later pushes
    // get Closed, not Full.
    commands_.clear();
}

std::size_t CommandQueue::size() const {
    std::lock_guard lock(mutex_);
    return commands_.size();
}

}  // namespace lumaris::native
