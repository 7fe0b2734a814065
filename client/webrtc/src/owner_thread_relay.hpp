#pragma once

#include <QObject>

#include <functional>
#include <mutex>

namespace lumaris::webrtc {

// Hands work from GStreamer's threads to the Qt thread of one owner object. The owner
// closes the relay before it goes away; after close() returns nothing new is queued, and
// work queued earlier is dropped with the owner's posted events.
class OwnerThreadRelay {
public:
    explicit OwnerThreadRelay(QObject* owner) : owner_(owner) {}

    // Safe from any thread.
    void post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        if (owner_ != nullptr) {
            QMetaObject::invokeMethod(owner_, std::move(work), Qt::QueuedConnection);
        }
    }

    void close() {
        std::lock_guard lock(mutex_);
        owner_ = nullptr;
    }

private:
    std::mutex mutex_;
    QObject* owner_;
};

}  // namespace lumaris::webrtc
