#include "platform_services.hpp"

#include <cstdlib>

#include "recording_event_poster.hpp"
#include "synthetic_display_list.hpp"
#include "xcb_display_list.hpp"
#include "xcb_event_poster.hpp"

namespace lumaris::platform {
namespace {

PlatformServices common_services() {
    return PlatformServices{std::make_shared<StandInPermissionChecks>(), std::make_shared<RecordingPowerManagement>(),
                            nullptr, nullptr, std::make_shared<SystemMonotonicClock>()};
}

}  // namespace

std::optional<PlatformServices> make_x11_platform(const char* display_name) {
    auto connection = XcbConnection::open(display_name);
    if (!connection) return std::nullopt;
    auto services = common_services();
    services.events = std::make_shared<XcbEventPoster>(connection);
    services.displays = std::make_shared<XcbDisplayList>(connection);
    return services;
}

PlatformServices make_default_platform() {
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && display[0] != '\0') {
        if (auto services = make_x11_platform(display)) return std::move(*services);
    }
    auto services = common_services();
    services.events = std::make_shared<RecordingEventPoster>();
    services.displays = std::make_shared<SyntheticDisplayList>();
    return services;
}

}  // namespace lumaris::platform
