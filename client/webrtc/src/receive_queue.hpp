#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace lumaris::webrtc {

// What one peer connection has received and its owner's thread has not yet handled: the messages
// of all its data channels and its own events, in one queue so that they reach the owner in the
// order they arrived. GStreamer's threads add to it; the owner's thread takes a few deliveries per
// turn of its loop, so that a peer sending faster than the owner reads can neither stall the loop
// nor grow the queue without end. Each channel's messages count their payload and a fixed cost;
// the first message past a channel's limit drops that channel's queued messages, and from then on
// its messages are refused (the owner closes the channel). Events are never refused. Thread-safe.
class ReceiveQueue {
public:
    using Delivery = std::function<void()>;
    using ChannelId = std::uint64_t;

    // What holding one message costs beyond its payload (event, closure, bookkeeping).
    static constexpr std::size_t kMessageCost = 256;

    struct Added {
        bool startDrain = false;  // no drain was pending: the caller posts one
        bool overflowed = false;  // this message broke its channel's limit; it and the channel's queue were dropped
    };

    explicit ReceiveQueue(std::size_t channelLimitBytes) : channelLimit_(channelLimitBytes) {}

    ChannelId addChannel();
    Added addMessage(ChannelId channel, Delivery delivery, std::size_t payloadBytes);
    Added addEvent(Delivery delivery);

    // Owner's thread: up to `most` deliveries in arrival order. `more` tells whether the queue still
    // holds some, in which case the caller posts the next drain.
    std::vector<Delivery> take(std::size_t most, bool& more);
    // Lets go of everything queued; what is added later waits for a drain as usual.
    std::deque<Delivery> clear();

    std::size_t queuedBytes(ChannelId channel) const;

private:
    struct Entry {
        Delivery delivery;
        ChannelId channel;
        std::size_t cost;  // zero for events
    };
    struct Budget {
        std::size_t bytes = 0;
        bool overflowed = false;
    };
    static constexpr ChannelId kNoChannel = 0;  // events
    Added queue(Entry entry);

    const std::size_t channelLimit_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
    std::unordered_map<ChannelId, Budget> budgets_;
    ChannelId nextChannel_ = kNoChannel + 1;
    bool drainPending_ = false;
};

}  // namespace lumaris::webrtc
