#pragma once

#include <chrono>

#include "await_task.hpp"
#include "fake_clock.hpp"

namespace lumaris::app::testing {

// Runs the event loop, moving the driven clock at about the pace of real time, until `done` holds
// or `limit` of the clock's time has passed.
template <typename Done>
bool driveFor(FakeClock& clock, Done done, std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    for (auto elapsed = 0ms; elapsed < limit; elapsed += 5ms) {
        if (waitUntil(done, 5ms)) return true;
        clock.advance(5ms);
    }
    return done();
}

}  // namespace lumaris::app::testing
