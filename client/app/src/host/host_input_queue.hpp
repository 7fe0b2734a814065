#pragma once

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "host/host_input_injector.hpp"

namespace lumaris::app {

// Posts a viewer's pointer and keyboard events through another injector on a thread of its own,
// one at a time in the order they were queued: whatever an injection costs (a long text is typed
// key by key), the caller's loop goes on at once, and a key or click that follows a text still
// lands after it. A text that the target refuses is logged then; so is one that would take the
// text waiting here beyond `kMaxQueuedTextUnits`, which is dropped. Any one thread at a time may
// queue; the target's injection must be callable from the queue's thread and outlive the queue.
class HostInputQueue final : public HostInputInjector {
public:
    // Four texts of the largest size a viewer may send.
    static constexpr qsizetype kMaxQueuedTextUnits = 4 * 65'536;

    explicit HostInputQueue(HostInputInjector& target);
    // Injects what is still queued (key releases of a departing viewer among it), then ends.
    ~HostInputQueue() override;
    HostInputQueue(const HostInputQueue&) = delete;
    HostInputQueue& operator=(const HostInputQueue&) = delete;

    void injectMouseMove(std::int32_t x, std::int32_t y, bool absolute) override;
    void injectMouseMoveScaled(std::int32_t x, std::int32_t y, std::int32_t sourceWidth,
                               std::int32_t sourceHeight) override;
    void injectMouseButton(std::int32_t button, bool pressed) override;
    void injectKey(std::int32_t keyCode, std::int32_t scanCode, bool pressed) override;
    void injectMouseScroll2D(std::int32_t deltaX, std::int32_t deltaY) override;
    // True once queued; false when it would exceed the bound.
    bool injectText(const QString& text) override;

private:
    using Injection = std::function<void(HostInputInjector& target)>;

    // False when a text would exceed the bound.
    bool queue(Injection injection, qsizetype textUnits = 0);
    void run();

    HostInputInjector& target_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::pair<Injection, qsizetype>> injections_;
    qsizetype queuedTextUnits_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace lumaris::app
