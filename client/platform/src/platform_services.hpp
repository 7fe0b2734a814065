#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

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
    // Why neither the screen can be captured nor input posted; empty when they can.
    std::optional<std::string> session_unavailable;
};

// The environment variable that asks for the synthetic display, for tests and benchmarks.
inline constexpr char kSyntheticDisplayVariable[] = "LUMARIS_SYNTHETIC_DISPLAY";

// Services on the X display of that name (null: $DISPLAY): XTEST input, the screen's monitors
// and their capture with PulseAudio's system audio, screen saver and DPMS held off by display
// assertions. Empty when no X server with XTEST answers.
std::optional<PlatformServices> make_x11_platform(const char* display_name);

// A synthetic 1920 x 1080 display with a moving test picture, silent audio, a recording poster
// and both codecs' encoders counted as hardware; nothing reaches a real session.
PlatformServices make_synthetic_platform();

// The synthetic platform when LUMARIS_SYNTHETIC_DISPLAY is 1, else the X11 services; without a
// working X display, one whose capture and input fail and that says why. Permissions are granted,
// the system's monotonic clock and timers, compression on libavcodec.
PlatformServices make_default_platform();

// What make_default_platform would stand on, found without building it: the display that capture
// and input use, and the sound server that capture records; each what it is, or why it is missing.
// Blocks while the X server and the sound server answer, at most a few seconds.
struct PlatformCheck {
    std::expected<std::string, std::string> display;
    std::expected<std::string, std::string> sound;
};
PlatformCheck check_default_platform();

}  // namespace lumaris::platform
