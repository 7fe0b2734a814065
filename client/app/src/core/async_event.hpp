#pragma once

#include <coroutine>
#include <functional>
#include <vector>

namespace lumaris::app {

// A flag that coroutines on the UI loop can wait for. `set` resumes every waiter at once, in the
// order they began to wait, before it returns; the flag then stays set.
class AsyncEvent {
public:
    AsyncEvent() = default;
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;

    bool isSet() const { return set_; }
    // A waiter may destroy this event; nothing of it is touched once the first waiter runs.
    void set();

    // Calls `callback` when the flag is set, in turn with the waiting coroutines (at once when it
    // is set already). Unlike a coroutine that waits, a callback that never runs is simply dropped
    // with the event, so it suits a wait that may be given up.
    void whenSet(std::function<void()> callback);

    class Awaiter {
    public:
        explicit Awaiter(AsyncEvent& event) : event_(event) {}
        bool await_ready() const noexcept { return event_.set_; }
        void await_suspend(std::coroutine_handle<> waiter) {
            event_.waiters_.push_back([waiter] { waiter.resume(); });
        }
        void await_resume() const noexcept {}

    private:
        AsyncEvent& event_;
    };

    // co_await event.wait();
    Awaiter wait() { return Awaiter(*this); }

private:
    bool set_ = false;
    std::vector<std::function<void()>> waiters_;
};

}  // namespace lumaris::app
