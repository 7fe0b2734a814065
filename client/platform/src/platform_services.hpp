#pragma once

#include <memory>
#include <optional>

#include "display_list.hpp"
#include "event_poster.hpp"
#include "monotonic_clock.hpp"
#include "permission_checks.hpp"
#include "power_management.hpp"
#include "screen_capture.hpp"
#include "serial_queue.hpp"
#include "system_audio.hpp"
#include "timer_source.hpp"
#include "video_compression.hpp"

namespace lumaris::platform {

// The facilities of the host platform that the native library stands on.
struct PlatformServices {
    std::shared_ptr<PermissionChecks> permissions;
    std::shared_ptr<PowerManagement> power;
    std::shared_ptr<EventPoster> events;
    std::shared_ptr<DisplayList> displays;
    std::shared_ptr<MonotonicClock> clock;
    std::shared_ptr<TimerSource> timers;  // on `clock`
    std::shared_ptr<Dispatch> dispatch;   // on `timers`
    std::shared_ptr<ScreenCapture> screen_capture;
    std::shared_ptr<VideoCompression> compression;
    // What the screen capture's streams take their audio from; none: silence.
    std::shared_ptr<SystemAudio> system_audio;
};

// Services on the X display of that name (null: $DISPLAY): XTEST input, the screen's monitors
// and their capture with PulseAudio's system audio, screen saver and DPMS held off by display
// assertions. Empty when no X server with XTEST answers.
std::optional<PlatformServices> make_x11_platform(const char* display_name);

// The X11 services when an X display is there, else a recording poster and a synthetic display;
// permissions granted, the system's monotonic clock and timers, compression on libavcodec.
PlatformServices make_default_platform();

}  // namespace lumaris::platform
