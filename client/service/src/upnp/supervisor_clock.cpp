/*
 * Backs the supervisor's clock with the standard steady and system clocks and a real condition
 * variable, through one object shared by all callers.
 */
#include "upnp/supervisor_clock.hpp"

namespace lumaris::service::upnp {

namespace {

class SystemSupervisorClock final : public SupervisorClock {
public:
    std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }

    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& woken, std::chrono::nanoseconds period,
                  const std::function<bool()>& stop) override {
        // Tests `stop` before sleeping and after each wake, so a spurious wake does not end the
        // wait.
        return woken.wait_for(lock, period, stop);
    }
};

}  // namespace

std::shared_ptr<SupervisorClock> system_supervisor_clock() {
    static const auto clock = std::make_shared<SystemSupervisorClock>();
    return clock;
}

}  // namespace lumaris::service::upnp
