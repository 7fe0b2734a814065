/*
 * Keeps one ordered queue under one mutex, with byte counts per channel and in total that rise in
 * addMessage() and fall when entries are taken, dropped or cleared. An add that finds no drain
 * pending asks its caller to post one; take() then decides whether another must follow. Deliveries
 * are handed out rather than run here, so they execute without the lock held.
 */
#include "receive_queue.hpp"

#include <algorithm>
#include <utility>

namespace lumaris::webrtc {

ReceiveQueue::ChannelId ReceiveQueue::addChannel() {
    std::lock_guard lock(mutex_);
    const ChannelId channel = nextChannel_++;
    budgets_.emplace(channel, Budget{});
    return channel;
}

void ReceiveQueue::removeChannel(ChannelId channel) {
    std::lock_guard lock(mutex_);
    budgets_.erase(channel);
}

ReceiveQueue::Added ReceiveQueue::addMessage(ChannelId channel, Delivery delivery, std::size_t payloadBytes) {
    const std::size_t cost = payloadBytes + kMessageCost;
    std::deque<Entry> dropped;  // let go of outside the lock
    std::lock_guard lock(mutex_);
    // Creates an empty budget if the channel has none.
    Budget& budget = budgets_[channel];
    if (budget.refused) return {};
    // A payload of 1000 bytes costs 1256. Reaching a limit exactly is still allowed. If both
    // limits are broken, the channel's is the one reported.
    const bool overChannel = budget.bytes + cost > limits_.channelBytes;
    if (overChannel || totalBytes_ + cost > limits_.connectionBytes) {
        dropChannel(channel, budget, dropped);
        if (overChannel) return {.overflow = Overflow::Channel, .dropped = dropped.size() + 1};
        // The flag is never reset, not even by clear(), so `Connection` is reported once per
        // queue.
        return {
            .overflow = std::exchange(connectionOverflowed_, true) ? Overflow::ConnectionAgain : Overflow::Connection,
            .dropped = dropped.size() + 1};
    }
    budget.bytes += cost;
    totalBytes_ += cost;
    return queue({std::move(delivery), channel, cost});
}

ReceiveQueue::Added ReceiveQueue::addEvent(Delivery delivery) {
    std::lock_guard lock(mutex_);
    return queue({std::move(delivery), kNoChannel, 0});
}

void ReceiveQueue::refuse(ChannelId channel) {
    std::deque<Entry> dropped;
    std::lock_guard lock(mutex_);
    const auto found = budgets_.find(channel);
    if (found != budgets_.end() && !found->second.refused) dropChannel(channel, found->second, dropped);
}

void ReceiveQueue::dropChannel(ChannelId channel, Budget& budget, std::deque<Entry>& dropped) {
    budget.refused = true;
    totalBytes_ -= budget.bytes;
    budget.bytes = 0;
    // Stable, so the remaining entries keep their arrival order. The returned range is the tail
    // holding this channel's entries; events stay, since channel ids start above kNoChannel.
    const auto kept =
        std::ranges::stable_partition(entries_, [channel](const Entry& entry) { return entry.channel != channel; });
    std::ranges::move(kept, std::back_inserter(dropped));
    entries_.erase(kept.begin(), kept.end());
}

ReceiveQueue::Added ReceiveQueue::queue(Entry entry) {
    entries_.push_back(std::move(entry));
    return {.startDrain = !std::exchange(drainPending_, true)};
}

std::vector<ReceiveQueue::Delivery> ReceiveQueue::take(std::size_t most, bool& more) {
    std::vector<Delivery> batch;
    std::lock_guard lock(mutex_);
    while (!entries_.empty() && batch.size() < most) {
        Entry& front = entries_.front();
        if (front.cost > 0) {
            // The channel may have been removed while its message waited; the total is still
            // reduced.
            if (const auto found = budgets_.find(front.channel); found != budgets_.end()) {
                found->second.bytes -= front.cost;
            }
            totalBytes_ -= front.cost;
        }
        batch.push_back(std::move(front.delivery));
        entries_.pop_front();
    }
    more = !entries_.empty();
    // While this is true no add asks for a drain, so the caller must post the next one. With 10
    // entries and `most` 4, three calls return 4, 4 and 2, and only the last clears it.
    drainPending_ = more;
    return batch;
}

std::deque<ReceiveQueue::Delivery> ReceiveQueue::clear() {
    std::deque<Delivery> cleared;
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) cleared.push_back(std::move(entry.delivery));
    entries_.clear();
    // Only the bytes are reset: a refused channel stays refused.
    for (auto& [channel, budget] : budgets_) budget.bytes = 0;
    totalBytes_ = 0;
    drainPending_ = false;
    return cleared;
}

std::size_t ReceiveQueue::queuedBytes(ChannelId channel) const {
    std::lock_guard lock(mutex_);
    const auto found = budgets_.find(channel);
    return found != budgets_.end() ? found->second.bytes : 0;
}

std::size_t ReceiveQueue::queuedBytes() const {
    std::lock_guard lock(mutex_);
    return totalBytes_;
}

}  // namespace lumaris::webrtc
