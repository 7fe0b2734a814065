/*
 * Decides whether a launch admission can still be used, and removes from the pending map those
 * that fail the same test.
 */
#include "gamestream_session_guard/guard_state.hpp"

namespace lumaris::service {

bool launch_is_usable(const PendingLaunch& launch, std::chrono::steady_clock::time_point monotonic_now,
                      std::chrono::system_clock::time_point wall_now) {
    const auto since_epoch = wall_now.time_since_epoch();
    if (since_epoch.count() < 0) return false;
    // Rounds down to whole milliseconds: with an expiry of 2000, a time of 1999.7 counts as 1999
    // and passes, while 2000 fails.
    const auto wall_ms = std::chrono::floor<std::chrono::milliseconds>(since_epoch).count();
    return monotonic_now < launch.deadline && wall_ms < launch.expires_at_ms;
}

void purge_expired_pending(PendingLaunches& pending, std::chrono::steady_clock::time_point monotonic_now,
                           std::chrono::system_clock::time_point wall_now) {
    std::erase_if(pending, [&](const auto& entry) { return !launch_is_usable(entry.second, monotonic_now, wall_now); });
}

}  // namespace lumaris::service
