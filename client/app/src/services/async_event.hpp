#pragma once

#include <coroutine>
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

    class Awaiter {
    public:
        explicit Awaiter(AsyncEvent& event) : event_(event) {}
        bool await_ready() const noexcept { return event_.set_; }
        void await_suspend(std::coroutine_handle<> waiter) { event_.waiters_.push_back(waiter); }
        void await_resume() const noexcept {}

    private:
        AsyncEvent& event_;
    };

    // co_await event.wait();
    Awaiter wait() { return Awaiter(*this); }

private:
    bool set_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

}  // namespace lumaris::app
