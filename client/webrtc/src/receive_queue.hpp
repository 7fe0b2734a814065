#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace lumaris::webrtc {

class DataChannel;

// What one data channel has received and its owner's thread has not yet handled. GStreamer's
// threads add to it; the owner's thread takes a few deliveries per turn of its loop, so that a
// peer sending faster than the owner reads can neither stall the loop nor grow the queue without
// end. Messages count their payload and a fixed cost; the first message past the limit empties the
// queue and from then on messages are refused (the owner closes the channel). Thread-safe.
class ReceiveQueue {
public:
    using Delivery = std::function<void(DataChannel&)>;

    // What holding one message costs beyond its payload (event, closure, bookkeeping).
    static constexpr std::size_t kMessageCost = 256;

    struct Added {
        bool startDrain = false;  // no drain was pending: the caller posts one
        bool overflowed = false;  // this message broke the limit; it and the queue were dropped
    };

    explicit ReceiveQueue(std::size_t limitBytes) : limit_(limitBytes) {}

    Added addMessage(Delivery delivery, std::size_t payloadBytes);
    // Never refused: state changes and notices, which a peer cannot multiply.
    Added addEvent(Delivery delivery);

    // Owner's thread: up to `most` deliveries in arrival order. `more` tells whether the queue still
    // holds some, in which case the caller posts the next drain.
    std::vector<Delivery> take(std::size_t most, bool& more);

    std::size_t queuedBytes() const;

private:
    struct Entry {
        Delivery delivery;
        std::size_t cost;
    };
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
    std::size_t bytes_ = 0;
    bool drainPending_ = false;
    bool overflowed_ = false;
};

}  // namespace lumaris::webrtc
