#pragma once

#include "receive_queue.hpp"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace lumaris::webrtc {

// Hands work from GStreamer's threads to the Qt thread of one owner object, through one queue
// that keeps the order in which it was handed over. The owner's loop runs at most a few pieces of
// work per turn, and stops a turn once it has spent kDeliveryTimePerTurn on them, so other events
// and timers get their turns while a peer floods it, whatever each message costs its handler. The
// owner closes the relay before it goes away; from then on nothing new is queued and nothing
// queued runs.
class OwnerThreadRelay : public std::enable_shared_from_this<OwnerThreadRelay> {
public:
    // Pieces of work per turn of the owner's loop: a flood then delays its timers and other events
    // by a few messages' work, not by the whole backlog.
    static constexpr std::size_t kDeliveriesPerTurn = 16;
    // The time after which a turn delivers no further piece: a flood of messages that are costly
    // to handle holds the loop about this long and one message's handling at a time.
    static constexpr std::chrono::milliseconds kDeliveryTimePerTurn{2};

    // `limits`: what one data channel, and all of them together, may hold of what they received
    // before the owner's thread reads it.
    OwnerThreadRelay(QObject* owner, ReceiveQueue::Limits limits) : owner_(owner), queue_(limits) {}

    // Safe from any thread; never refused.
    void post(std::function<void()> work);
    // Safe from any thread: a message `channel` received. An overflow other than `None` when it
    // broke a limit: it and the channel's queued messages were dropped and the channel's later
    // messages are refused.
    ReceiveQueue::Added postMessage(ReceiveQueue::ChannelId channel, std::function<void()> work,
                                    std::size_t payloadBytes);
    ReceiveQueue::ChannelId addChannel() { return queue_.addChannel(); }
    void removeChannel(ReceiveQueue::ChannelId channel) { queue_.removeChannel(channel); }
    // Any thread: the channel's queued and later messages are dropped.
    void refuseChannel(ReceiveQueue::ChannelId channel) { queue_.refuse(channel); }

    // Owner thread.
    void close();

private:
    void postDrain(QObject* owner);
    void drain();
    QObject* currentOwner();

    std::mutex mutex_;
    QObject* owner_;
    ReceiveQueue queue_;
};

}  // namespace lumaris::webrtc
