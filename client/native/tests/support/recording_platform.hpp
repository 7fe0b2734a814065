#pragma once

#include <memory>

#include "avcodec_video_compression.hpp"
#include "macos/platform_access.hpp"
#include "monotonic_clock.hpp"
#include "permission_checks.hpp"
#include "power_management.hpp"
#include "recording_event_poster.hpp"
#include "screen_capture.hpp"
#include "serial_queue.hpp"
#include "synthetic_display_list.hpp"
#include "timer_source.hpp"

namespace lumaris::native::testing {

// Installs recording stand-ins as the process's platform, so that nothing reaches a real
// session, and keeps them at hand for the test. Time moves only when the test advances the
// timers, and stops for good when the test ends (pending timers hold their owners); capture
// streams deliver only the frames the test asks for.
struct RecordingPlatform {
    std::shared_ptr<platform::StandInPermissionChecks> permissions =
        std::make_shared<platform::StandInPermissionChecks>();
    std::shared_ptr<platform::RecordingPowerManagement> power = std::make_shared<platform::RecordingPowerManagement>();
    std::shared_ptr<platform::RecordingEventPoster> events = std::make_shared<platform::RecordingEventPoster>();
    std::shared_ptr<platform::SyntheticDisplayList> displays = std::make_shared<platform::SyntheticDisplayList>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualTimerSource> timers = std::make_shared<platform::ManualTimerSource>(clock);
    std::shared_ptr<platform::Dispatch> dispatch = std::make_shared<platform::Dispatch>(timers);
    std::shared_ptr<platform::ScreenCapture> screen_capture =
        platform::ScreenCapture::create(displays, dispatch, clock, {.paced = false});
    std::shared_ptr<platform::AvcodecVideoCompression> compression =
        std::make_shared<platform::AvcodecVideoCompression>();

    RecordingPlatform() {
        macos::install_platform(
            {permissions, power, events, displays, clock, timers, dispatch, screen_capture, compression});
    }
    ~RecordingPlatform() { timers->discard_pending(); }
    RecordingPlatform(const RecordingPlatform&) = delete;
    RecordingPlatform& operator=(const RecordingPlatform&) = delete;
};

}  // namespace lumaris::native::testing
