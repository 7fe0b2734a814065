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
// nor grow the queue without end. Each message counts its payload and a fixed cost, against its
// channel's limit and against the connection's limit for all its channels together, so that
// opening more channels gains a peer nothing. The first message past either limit drops its
// channel's queued messages, and from then on that channel's messages are refused (the owner
// closes the channel); the other channels keep theirs. Events are never refused. Thread-safe.
class ReceiveQueue {
public:
    using Delivery = std::function<void()>;
    using ChannelId = std::uint64_t;

    // What holding one message costs beyond its payload (event, closure, bookkeeping).
    static constexpr std::size_t kMessageCost = 256;

    struct Limits {
        std::size_t channelBytes;
        std::size_t connectionBytes;
    };

    // Which limit a message broke. The connection's is told once: a peer that keeps pushing past it
    // loses each channel it pushes on, told as `ConnectionAgain`.
    enum class Overflow { None, Channel, Connection, ConnectionAgain };

    struct Added {
        bool startDrain = false;  // no drain was pending: the caller posts one
        // Not `None`: this message and its channel's queue were dropped.
        Overflow overflow = Overflow::None;
        // How many messages that made, this one among them.
        std::size_t dropped = 0;
    };

    explicit ReceiveQueue(Limits limits) : limits_(limits) {}

    ChannelId addChannel();
    // The channel is gone: nothing of it is queued any more.
    void removeChannel(ChannelId channel);
    Added addMessage(ChannelId channel, Delivery delivery, std::size_t payloadBytes);
    Added addEvent(Delivery delivery);
    // Drops the channel's queued messages and refuses its later ones: its owner closed it.
    void refuse(ChannelId channel);

    // Owner's thread: up to `most` deliveries in arrival order. `more` tells whether the queue still
    // holds some, in which case the caller posts the next drain.
    std::vector<Delivery> take(std::size_t most, bool& more);
    // Lets go of everything queued; what is added later waits for a drain as usual.
    std::deque<Delivery> clear();

    std::size_t queuedBytes(ChannelId channel) const;
    std::size_t queuedBytes() const;

private:
    struct Entry {
        Delivery delivery;
        ChannelId channel;
        std::size_t cost;  // zero for events
    };
    struct Budget {
        std::size_t bytes = 0;
        bool refused = false;
    };
    static constexpr ChannelId kNoChannel = 0;  // events
    Added queue(Entry entry);
    // Under the lock: moves the channel's entries to `dropped`, and refuses what comes later.
    void dropChannel(ChannelId channel, Budget& budget, std::deque<Entry>& dropped);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
    std::unordered_map<ChannelId, Budget> budgets_;
    std::size_t totalBytes_ = 0;
    bool connectionOverflowed_ = false;
    ChannelId nextChannel_ = kNoChannel + 1;
    bool drainPending_ = false;
};

}  // namespace lumaris::webrtc
