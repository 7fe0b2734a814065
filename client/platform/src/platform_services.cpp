/*
 * Assembles the set of services the program runs on, for a real X display, a synthetic one or no
 * session at all. Each maker starts from common_services(), fills in its own events and displays,
 * and adds screen capture last because that is built from the other members.
 * make_default_platform() picks the maker from the environment, and check_default_platform()
 * follows the same choice to report what would work without assembling any services.
 */
#include "platform_services.hpp"

#include <chrono>
#include <cstdlib>
#include <set>
#include <string_view>

#include "avcodec_video_compression.hpp"
#include "no_session.hpp"
#include "pulse_connection.hpp"
#include "pulse_system_audio.hpp"
#include "recording_event_poster.hpp"
#include "synthetic_display_list.hpp"
#include "xcb_connection.hpp"
#include "xcb_display_list.hpp"
#include "xcb_event_poster.hpp"
#include "xcb_power_management.hpp"

namespace lumaris::platform {
namespace {

// The parts every platform shares. The caller still has to set events and displays, and system
// audio where it has any, before add_screen_capture(); it may also replace power or compression.
PlatformServices common_services() {
    PlatformServices services{std::make_shared<StandInPermissionChecks>(), std::make_shared<RecordingPowerManagement>(),
                              nullptr, nullptr, std::make_shared<SystemMonotonicClock>()};
    // Timers come before the dispatch, which is built on the same source.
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

// Sound capture is still offered, since the PulseAudio server does not depend on an X display. The
// reason is kept with the services so that it can be shown to the user.
PlatformServices make_no_session_platform(std::string reason) {
    auto services = common_services();
    services.events = std::make_shared<NoSessionEventPoster>();
    services.displays = std::make_shared<NoDisplayList>();
    services.system_audio = std::make_shared<PulseSystemAudio>();
    services.session_unavailable = std::move(reason);
    add_screen_capture(services);
    return services;
}

bool synthetic_requested() {
    const char* synthetic = std::getenv(kSyntheticDisplayVariable);
    // Only the exact text "1" switches it on; "true", "0" or an empty value do not.
    return synthetic != nullptr && std::string_view(synthetic) == "1";
}

// $DISPLAY, or none when it is unset or empty.
const char* display_variable() {
    const char* display = std::getenv("DISPLAY");
    return display == nullptr || display[0] == '\0' ? nullptr : display;
}

// Used by both the default platform and its check, so the two give the same explanation.
const char kNoDisplay[] = "Screen capture and input injection are unavailable: no X display (DISPLAY is not set)";

std::string unopened_display(const char* display) {
    return std::string("Screen capture and input injection are unavailable: the X display ") + display +
           " cannot be opened with XTEST";
}

// How long the sound server may take to answer, as the host's own capture waits.
constexpr std::chrono::seconds kSoundServerLimit{2};

std::expected<std::string, std::string> check_sound_server() {
    auto connection = PulseConnection::open(kSoundServerLimit);
    if (!connection) return std::unexpected("System audio is unavailable: " + connection.error());
    // Held while the context is read. The server name belongs to the context, so it is copied into
    // the result before the lock and then the connection are released.
    const PulseConnection::Lock lock(**connection);
    const char* server = pa_context_get_server((*connection)->context());
    return std::string("The PulseAudio server") + (server != nullptr ? std::string(" at ") + server : "");
}

}  // namespace

// Empty when the display cannot be opened, which leaves the fallback to the caller. Power, events
// and displays share the one connection, and the X power management replaces the recording one
// from common_services().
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

// Needs no desktop: input events go to a recording poster and the displays are generated. System
// audio is not set up here, which agrees with the check's report that no sound is recorded.
PlatformServices make_synthetic_platform() {
    auto services = common_services();
    // A machine with hardware encoders of both codecs, so that tests reach the HEVC paths; they
    // keep those streams small.
    services.compression =
        std::make_shared<AvcodecVideoCompression>(std::set{VideoCodecType::H264, VideoCodecType::HEVC});
    services.events = std::make_shared<RecordingEventPoster>();
    services.displays = std::make_shared<SyntheticDisplayList>();
    add_screen_capture(services);
    return services;
}

// The synthetic request wins even when DISPLAY is set. A display that is missing or cannot be
// opened does not fail the call: it yields the no-session services with the matching reason.
PlatformServices make_default_platform() {
    if (synthetic_requested()) return make_synthetic_platform();
    const char* display = display_variable();
    if (display == nullptr) return make_no_session_platform(kNoDisplay);
    if (auto services = make_x11_platform(display)) return std::move(*services);
    return make_no_session_platform(unopened_display(display));
}

PlatformCheck check_default_platform() {
    if (synthetic_requested()) {
        return {.display = "A synthetic test display: nothing reaches this desktop",
                .sound = std::unexpected("The synthetic test display records no sound")};
    }
    // Starts from the answer for a missing display and replaces it below if one is named. Sound is
    // checked either way, so this call can wait on the sound server even without a display.
    PlatformCheck check{.display = std::unexpected(kNoDisplay), .sound = check_sound_server()};
    if (const char* display = display_variable()) {
        // The connection is opened only as a test and is not kept.
        if (XcbConnection::open(display))
            check.display = std::string("The X display ") + display + ", with XTEST for input";
        else
            check.display = std::unexpected(unopened_display(display));
    }
    return check;
}

}  // namespace lumaris::platform
