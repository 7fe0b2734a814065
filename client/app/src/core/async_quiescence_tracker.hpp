#pragma once

#include <QCoroTask>

#include <cstddef>
#include <memory>
#include <utility>

#include "core/async_event.hpp"

namespace lumaris::app {

// Registers the asynchronous work of a session so that its teardown can wait for it, and tells
// the session, once closed, that no new work may start. Closing refuses nothing by itself: the
// owner reads `isClosed` before it starts work. Lives on the UI loop; the tracker may be
// destroyed while tracked work runs.
class AsyncQuiescenceTracker {
public:
    AsyncQuiescenceTracker() = default;
    AsyncQuiescenceTracker(const AsyncQuiescenceTracker&) = delete;
    AsyncQuiescenceTracker& operator=(const AsyncQuiescenceTracker&) = delete;

    // Registers `task` until it settles and hands back its value or exception unchanged, so that
    // work can be registered and awaited in one expression. Tracked work runs to its end whether
    // or not the returned task is awaited; tracking works also once the tracker is closed.
    template <typename T>
    QCoro::Task<T> track(QCoro::Task<T> task) {
        return trackUntilSettled(state_, std::move(task));
    }

    // Completes once no tracked work is in flight (at once when none is).
    QCoro::Task<> quiesce();

    void close() { state_->closed = true; }
    bool isClosed() const { return state_->closed; }
    std::size_t inFlight() const { return state_->inFlight; }

private:
    struct State {
        bool closed = false;
        std::size_t inFlight = 0;
        // Set when the last tracked work settles; replaced when new work starts after that.
        std::shared_ptr<AsyncEvent> idle = std::make_shared<AsyncEvent>();
    };

    // Counts one piece of work for as long as it lives.
    class InFlight {
    public:
        explicit InFlight(std::shared_ptr<State> state);
        ~InFlight();
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;

    private:
        std::shared_ptr<State> state_;
    };

    template <typename T>
    static QCoro::Task<T> trackUntilSettled(std::shared_ptr<State> state, QCoro::Task<T> task) {
        const InFlight marker(std::move(state));
        co_return co_await std::move(task);
    }

    static QCoro::Task<> waitUntilIdle(std::shared_ptr<State> state);

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lumaris::app
