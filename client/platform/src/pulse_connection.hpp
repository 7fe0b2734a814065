#pragma once

#include <pulse/context.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace lumaris::platform {

// A connection to the PulseAudio server on a loop thread of its own. Whoever touches the context
// or a stream of it holds the loop's lock (`Lock`); callbacks run on the loop thread with the lock
// held. Destroying the connection stops the loop thread first, so no callback outlives it.
class PulseConnection {
public:
    // Connects without starting a server; fails with the reason when none answers within `limit`.
    static std::expected<std::unique_ptr<PulseConnection>, std::string> open(std::chrono::milliseconds limit);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    class Lock {
    public:
        explicit Lock(const PulseConnection& connection) : loop_(connection.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    pa_context* context() const { return context_; }
    // The loop's event API, for timers on the loop thread.
    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
    // Wakes a `wait_until` once something it waits for may have changed; for state callbacks.
    void signal() const { pa_threaded_mainloop_signal(loop_, 0); }
    // With the lock held: waits until `done` answers true, or `limit` has passed; answers `done`.
    bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& done) const;

private:
    PulseConnection() = default;

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// A stream is settled once it is ready or has failed for good.
inline bool stream_settled(pa_stream_state_t state) {
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
}

}  // namespace lumaris::platform
