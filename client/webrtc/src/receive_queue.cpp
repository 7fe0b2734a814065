#include "receive_queue.hpp"

#include <utility>

namespace lumaris::webrtc {

ReceiveQueue::Added ReceiveQueue::addMessage(Delivery delivery, std::size_t payloadBytes) {
    const std::size_t cost = payloadBytes + kMessageCost;
    std::lock_guard lock(mutex_);
    if (overflowed_) return {};
    if (bytes_ + cost > limit_) {
        overflowed_ = true;
        entries_.clear();
        bytes_ = 0;
        return {.overflowed = true};
    }
    entries_.push_back({std::move(delivery), cost});
    bytes_ += cost;
    return {.startDrain = !std::exchange(drainPending_, true)};
}

ReceiveQueue::Added ReceiveQueue::addEvent(Delivery delivery) {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::move(delivery), 0});
    return {.startDrain = !std::exchange(drainPending_, true)};
}

std::vector<ReceiveQueue::Delivery> ReceiveQueue::take(std::size_t most, bool& more) {
    std::vector<Delivery> batch;
    std::lock_guard lock(mutex_);
    while (!entries_.empty() && batch.size() < most) {
        bytes_ -= entries_.front().cost;
        batch.push_back(std::move(entries_.front().delivery));
        entries_.pop_front();
    }
    more = !entries_.empty();
    drainPending_ = more;
    return batch;
}

std::size_t ReceiveQueue::queuedBytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace lumaris::webrtc
