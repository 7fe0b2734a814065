#include "owner_thread_relay.hpp"

namespace lumaris::webrtc {

void OwnerThreadRelay::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (owner_ != nullptr && queue_.addEvent(std::move(work)).startDrain) postDrain(owner_);
}

ReceiveQueue::Overflow OwnerThreadRelay::postMessage(ReceiveQueue::ChannelId channel, std::function<void()> work,
                                                     std::size_t payloadBytes) {
    std::lock_guard lock(mutex_);
    if (owner_ == nullptr) return ReceiveQueue::Overflow::None;
    const ReceiveQueue::Added added = queue_.addMessage(channel, std::move(work), payloadBytes);
    if (added.startDrain) postDrain(owner_);
    return added.overflow;
}

void OwnerThreadRelay::close() {
    {
        std::lock_guard lock(mutex_);
        owner_ = nullptr;
    }
    // What was queued holds the channels and this relay: let go of it here, on the owner's thread.
    queue_.clear();
}

void OwnerThreadRelay::postDrain(QObject* owner) {
    QMetaObject::invokeMethod(
        owner, [self = shared_from_this()] { self->drain(); }, Qt::QueuedConnection);
}

// Owner thread, so the owner is alive while this runs.
void OwnerThreadRelay::drain() {
    bool more = false;
    const std::vector<ReceiveQueue::Delivery> batch = queue_.take(kDeliveriesPerTurn, more);
    QObject* owner = nullptr;
    {
        std::lock_guard lock(mutex_);
        owner = owner_;
    }
    if (owner == nullptr) return;
    if (more) postDrain(owner);
    for (const ReceiveQueue::Delivery& deliver : batch) {
        deliver();
        std::lock_guard lock(mutex_);
        if (owner_ == nullptr) return;
    }
}

}  // namespace lumaris::webrtc
