#pragma once

// The senders that a local media source feeds. Internal: the source pushes each buffer to
// every consumer under one lock, so a sender that detaches never sees a buffer afterwards.

#include <gst/gst.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace lumaris::webrtc {

class BufferConsumer {
public:
    virtual ~BufferConsumer() = default;
    // Called on the pushing thread with borrowed buffer and caps.
    virtual void consume(GstBuffer* buffer, GstCaps* caps) = 0;
};

class TrackSourceConsumers {
public:
    void add(BufferConsumer* consumer) {
        std::lock_guard lock(mutex_);
        if (std::ranges::find(consumers_, consumer) == consumers_.end()) consumers_.push_back(consumer);
    }

    void remove(BufferConsumer* consumer) {
        std::lock_guard lock(mutex_);
        std::erase(consumers_, consumer);
    }

    void push(GstBuffer* buffer, GstCaps* caps) {
        std::lock_guard lock(mutex_);
        for (BufferConsumer* consumer : consumers_) consumer->consume(buffer, caps);
    }

private:
    std::mutex mutex_;
    std::vector<BufferConsumer*> consumers_;
};

}  // namespace lumaris::webrtc
