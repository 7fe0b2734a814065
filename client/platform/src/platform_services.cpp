#include "platform_services.hpp"

#include <cstdlib>
#include <string_view>

#include "avcodec_video_compression.hpp"
#include "no_session.hpp"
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

PlatformServices make_no_session_platform(std::string reason) {
    auto services = common_services();
    services.events = std::make_shared<NoSessionEventPoster>();
    services.displays = std::make_shared<NoDisplayList>();
    services.system_audio = std::make_shared<PulseSystemAudio>();
    services.session_unavailable = std::move(reason);
    add_screen_capture(services);
    return services;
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

PlatformServices make_synthetic_platform() {
    auto services = common_services();
    services.events = std::make_shared<RecordingEventPoster>();
    services.displays = std::make_shared<SyntheticDisplayList>();
    add_screen_capture(services);
    return services;
}

PlatformServices make_default_platform() {
    const char* synthetic = std::getenv(kSyntheticDisplayVariable);
    if (synthetic != nullptr && std::string_view(synthetic) == "1") return make_synthetic_platform();
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') {
        return make_no_session_platform(
            "Screen capture and input injection are unavailable: no X display (DISPLAY is not set)");
    }
    if (auto services = make_x11_platform(display)) return std::move(*services);
    return make_no_session_platform(std::string("Screen capture and input injection are unavailable: the X display ") +
                                    display + " cannot be opened with XTEST");
}

}  // namespace lumaris::platform
