/*
 * Sets up and takes down a PulseAudio context on its own loop thread, and lets other threads wait
 * for it with a time limit. `open` connects the context, starts the loop and then sleeps in
 * `wait_until` until the state callback signals that the context is ready or has failed. An early
 * return from `open` leaves the clean-up to the destructor, which copes with a partly built
 * connection.
 */
#include "pulse_connection.hpp"

#include <pulse/error.h>
#include <pulse/timeval.h>

namespace lumaris::platform {
namespace {

constexpr char kApplicationName[] = "Lumaris Remote";

// The steps between connecting and ready count as good but not as settled, so a wait goes on
// through them.
bool settled(pa_context_state_t state) {
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
}

}  // namespace

std::expected<std::unique_ptr<PulseConnection>, std::string> PulseConnection::open(std::chrono::milliseconds limit) {
    std::unique_ptr<PulseConnection> connection(new PulseConnection());
    connection->loop_ = pa_threaded_mainloop_new();
    if (connection->loop_ == nullptr) return std::unexpected("could not create a PulseAudio loop");
    connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), kApplicationName);
    if (connection->context_ == nullptr) return std::unexpected("could not create a PulseAudio context");
    pa_context_set_state_callback(
        connection->context_, [](pa_context*, void* self) { static_cast<PulseConnection*>(self)->signal(); },
        connection.get());
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return std::unexpected(std::string("no PulseAudio server: ") +
                               pa_strerror(pa_context_errno(connection->context_)));
    }
    if (pa_threaded_mainloop_start(connection->loop_) < 0) {
        return std::unexpected("could not start the PulseAudio loop");
    }
    // Declared after `connection`, so an error return releases the lock before the destructor
    // stops the loop; stopping it with the lock held could wait forever. State changes that came
    // before the lock are not lost, as `wait_until` tests the condition before it sleeps.
    const Lock lock(*connection);
    auto* context = connection->context_;
    if (!connection->wait_until(limit, [context] { return settled(pa_context_get_state(context)); })) {
        return std::unexpected("the PulseAudio server did not answer in time");
    }
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
        return std::unexpected(std::string("no PulseAudio server: ") + pa_strerror(pa_context_errno(context)));
    }
    return connection;
}

PulseConnection::~PulseConnection() {
    // Once the loop thread has ended, the context can be taken down without the lock. The loop is
    // freed last because the context uses its event API.
    if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::wait_until(std::chrono::milliseconds limit, const std::function<bool()>& done) const {
    struct Alarm {
        pa_threaded_mainloop* loop;
        bool rang = false;
    } alarm{loop_};
    auto* api = pa_threaded_mainloop_get_api(loop_);
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(std::chrono::microseconds(limit).count()));
    // Signals alone would not end the wait if the server stayed silent, so a timer on the loop
    // wakes it at the limit.
    auto* event = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
            auto* ringing = static_cast<Alarm*>(data);
            ringing->rang = true;
            pa_threaded_mainloop_signal(ringing->loop, 0);
        },
        &alarm);
    while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop_);
    // The event points to `alarm` on this stack frame, so it must go before the return. The
    // condition is tested once more, so a result that arrives together with the alarm still
    // counts.
    api->time_free(event);
    return done();
}

}  // namespace lumaris::platform
