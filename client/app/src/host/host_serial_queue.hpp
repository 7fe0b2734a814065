#pragma once

#include <QCoroTask>

#include <functional>
#include <memory>

#include "core/async_event.hpp"

namespace lumaris::app {

// Runs asynchronous operations one after another in the order they were queued: each starts once
// the one before it has finished, successfully or not. UI thread.
class HostSerialQueue {
public:
    using Operation = std::function<QCoro::Task<>()>;

    // The operation's own exception reaches its caller; the queue goes on.
    QCoro::Task<> run(Operation operation);
    bool busy() const { return queued_ > 0; }
    // Completes once nothing is queued or running.
    QCoro::Task<> waitUntilIdle();
    // Later operations no longer wait for those queued so far (their session is gone).
    void restart();

private:
    std::shared_ptr<AsyncEvent> tail_;
    int queued_ = 0;
    std::shared_ptr<int> epoch_ = std::make_shared<int>(0);
};

}  // namespace lumaris::app
