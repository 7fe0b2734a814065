#include "platform_services.hpp"

#include <cstdlib>

#include "avcodec_video_compression.hpp"
#include "pulse_system_audio.hpp"
#include "recording_event_poster.hpp"
#include "synthetic_display_list.hpp"
#include "xcb_display_list.hpp"
#include "xcb_event_poster.hpp"
#include "xcb_power_management.hpp"

namespace lumaris::platform {
namespace {

PlatformServices common_services() {
    PlatformServices services{std::make_shared<StandInPermissionChecks>(), std::make_shared<RecordingPowerManagement>(),
                              nullptr, nullptr, std::make_shared<SystemMonotonicClock>()};
    services.timers = std::make_shared<SystemTimerSource>();
    services.dispatch = std::make_shared<Dispatch>(services.timers);
    services.compression = std::make_shared<AvcodecVideoCompression>();
    return services;
}

// Screen capture of the services' displays; needs the displays and the audio set.
void add_screen_capture(PlatformServices& services) {
    services.screen_capture = ScreenCapture::create(services.displays, services.dispatch, services.clock,
                                                    {.system_audio = services.system_audio});
}

}  // namespace

std::optional<PlatformServices> make_x11_platform(const char* display_name) {
    auto connection = XcbConnection::open(display_name);
    if (!connection) return std::nullopt;
    auto services = common_services();
    services.power = std::make_shared<XcbPowerManagement>(connection);
    services.events = std::make_shared<XcbEventPoster>(connection, services.timers);
    services.displays = std::make_shared<XcbDisplayList>(connection);
    services.system_audio = std::make_shared<PulseSystemAudio>();
    add_screen_capture(services);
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
    add_screen_capture(services);
    return services;
}

}  // namespace lumaris::platform
