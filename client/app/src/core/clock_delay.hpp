#pragma once

#include <QCoroTask>

#include <chrono>

#include "core/async_event.hpp"
#include "core/clock.hpp"

namespace lumaris::app {

// Completes `delay` from now on `clock`, which must outlive the wait. The wait goes on when the
// caller's object is gone.
inline QCoro::Task<> clockDelay(Clock& clock, std::chrono::milliseconds delay) {
    AsyncEvent elapsed;
    const auto timer = clock.startTimer(delay, [&elapsed] { elapsed.set(); });
    co_await elapsed.wait();
}

}  // namespace lumaris::app
