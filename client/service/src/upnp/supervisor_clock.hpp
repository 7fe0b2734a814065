#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "clock.hpp"

namespace lumaris::service::upnp {

// The clock the mapping supervisor reads and sleeps on between its passes, so that tests can
// drive a schedule of minutes without waiting for it.
class SupervisorClock : public Clock {
public:
    // Sleeps on `woken` until `stop` holds or `period` has passed on this clock; `lock` holds the
    // mutex that guards what `stop` reads. Answers `stop()`.
    virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& woken,
                          std::chrono::nanoseconds period, const std::function<bool()>& stop) = 0;
};

std::shared_ptr<SupervisorClock> system_supervisor_clock();

}  // namespace lumaris::service::upnp
