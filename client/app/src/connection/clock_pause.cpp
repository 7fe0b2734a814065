/*
 * Turns a clock timer into an awaitable pause: the timer's callback sets a shared event that the
 * coroutine waits on.
 */
#include "connection/clock_pause.hpp"

#include <memory>

#include "core/async_event.hpp"

namespace lumaris::app {

QCoro::Task<> pauseOn(Clock& clock, std::chrono::milliseconds delay) {
    auto elapsed = std::make_shared<AsyncEvent>();
    const auto timer = clock.startTimer(delay, [elapsed] { elapsed->set(); });
    co_await elapsed->wait();
}

}  // namespace lumaris::app
