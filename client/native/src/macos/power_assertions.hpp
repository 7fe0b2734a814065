#pragma once

#include <cstdint>
#include <mutex>

#include "power_management.hpp"

namespace lumaris::native::macos {

// The host's power assertions: one against idle system sleep while it waits for viewers, and
// one against idle display sleep plus a remote user-activity declaration while a viewer is
// connected. Keeping what is held is idempotent; a release that fails for a reason other than
// an unknown assertion keeps the identifier so that the next clear retries it.
class PowerAssertions {
public:
    platform::PowerStatus set_host_waiting(bool waiting, platform::PowerManagement& power);
    platform::PowerStatus set_session_active(bool active, platform::PowerManagement& power);

private:
    static platform::PowerStatus release(std::uint32_t& id, platform::PowerManagement& power);

    std::mutex mutex_;
    std::uint32_t host_waiting_assertion_ = 0;
    std::uint32_t session_display_assertion_ = 0;
    std::uint32_t remote_user_activity_assertion_ = 0;
};

}  // namespace lumaris::native::macos

extern "C" {
std::int32_t lumaris_macos_power_set_host_waiting(std::int32_t waiting);
std::int32_t lumaris_macos_power_set_session_active(std::int32_t active);
// 1 when the main display is asleep, else 0.
std::int32_t lumaris_macos_power_display_is_asleep(void);
}
