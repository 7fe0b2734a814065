#pragma once

#include <memory>

#include "macos/platform_access.hpp"
#include "monotonic_clock.hpp"
#include "permission_checks.hpp"
#include "power_management.hpp"
#include "recording_event_poster.hpp"
#include "synthetic_display_list.hpp"

namespace lumaris::native::testing {

// Installs recording stand-ins as the process's platform, so that nothing reaches a real
// session, and keeps them at hand for the test.
struct RecordingPlatform {
    std::shared_ptr<platform::StandInPermissionChecks> permissions =
        std::make_shared<platform::StandInPermissionChecks>();
    std::shared_ptr<platform::RecordingPowerManagement> power = std::make_shared<platform::RecordingPowerManagement>();
    std::shared_ptr<platform::RecordingEventPoster> events = std::make_shared<platform::RecordingEventPoster>();
    std::shared_ptr<platform::SyntheticDisplayList> displays = std::make_shared<platform::SyntheticDisplayList>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();

    RecordingPlatform() { macos::install_platform({permissions, power, events, displays, clock}); }
};

}  // namespace lumaris::native::testing
