#pragma once

#include <memory>
#include <optional>

#include "display_list.hpp"
#include "event_poster.hpp"
#include "monotonic_clock.hpp"
#include "permission_checks.hpp"
#include "power_management.hpp"

namespace lumaris::platform {

// The facilities of the host platform that the native library stands on.
struct PlatformServices {
    std::shared_ptr<PermissionChecks> permissions;
    std::shared_ptr<PowerManagement> power;
    std::shared_ptr<EventPoster> events;
    std::shared_ptr<DisplayList> displays;
    std::shared_ptr<MonotonicClock> clock;
};

// Services on the X display of that name (null: $DISPLAY): XTEST input and the screen's
// monitors. Empty when no X server with XTEST answers.
std::optional<PlatformServices> make_x11_platform(const char* display_name);

// The X11 services when an X display is there, else a recording poster and a synthetic display;
// permissions granted, power assertions recorded, the system's monotonic clock.
PlatformServices make_default_platform();

}  // namespace lumaris::platform
