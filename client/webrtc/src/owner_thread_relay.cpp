#include "owner_thread_relay.hpp"

namespace lumaris::webrtc {

void OwnerThreadRelay::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (owner_ != nullptr && queue_.addEvent(std::move(work)).startDrain) postDrain(owner_);
}

ReceiveQueue::Added OwnerThreadRelay::postMessage(ReceiveQueue::ChannelId channel, std::function<void()> work,
                                                  std::size_t payloadBytes) {
    std::lock_guard lock(mutex_);
    if (owner_ == nullptr) return {};
    const ReceiveQueue::Added added = queue_.addMessage(channel, std::move(work), payloadBytes);
    if (added.startDrain) postDrain(owner_);
    return added;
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

QObject* OwnerThreadRelay::currentOwner() {
    std::lock_guard lock(mutex_);
    return owner_;
}

// Owner thread, so the owner is alive while this runs. One piece at a time, so that the turn ends
// as soon as its time is spent; the next drain is posted only then, so none runs inside a delivery.
void OwnerThreadRelay::drain() {
    const auto until = std::chrono::steady_clock::now() + kDeliveryTimePerTurn;
    for (std::size_t delivered = 1;; ++delivered) {
        bool more = false;
        const std::vector<ReceiveQueue::Delivery> next = queue_.take(1, more);
        if (currentOwner() == nullptr) return;
        for (const ReceiveQueue::Delivery& deliver : next) deliver();
        QObject* owner = currentOwner();
        if (!more || owner == nullptr) return;
        if (delivered == kDeliveriesPerTurn || std::chrono::steady_clock::now() >= until) {
            postDrain(owner);
            return;
        }
    }
}

}  // namespace lumaris::webrtc
