/*
 * Reads the standard steady and system clocks through one stateless object shared by all callers.
 */
#include "clock.hpp"

namespace lumaris::service {

namespace {

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
    // Built on the first call; static initialisation is thread-safe, so concurrent first callers
    // share it.
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

}  // namespace lumaris::service
