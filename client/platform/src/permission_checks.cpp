/*
 * Answers permission questions from two atomic flags that the setters change, and counts a prompt
 * whenever a request or a prompting check finds access denied.
 */
#include "permission_checks.hpp"

namespace lumaris::platform {

bool StandInPermissionChecks::screen_capture_preflight() {
    return screen_capture_granted_.load();
}

bool StandInPermissionChecks::request_screen_capture() {
    // Read once, so that the prompt count and the returned answer agree even if a setter runs in
    // between.
    const bool granted = screen_capture_granted_.load();
    if (!granted) prompts_shown_.fetch_add(1);
    return granted;
}

bool StandInPermissionChecks::accessibility_trusted(bool prompt) {
    const bool trusted = accessibility_trusted_.load();
    if (!trusted && prompt) prompts_shown_.fetch_add(1);
    return trusted;
}

void StandInPermissionChecks::set_screen_capture_granted(bool granted) {
    screen_capture_granted_.store(granted);
}

void StandInPermissionChecks::set_accessibility_trusted(bool trusted) {
    accessibility_trusted_.store(trusted);
}

std::uint32_t StandInPermissionChecks::prompts_shown() const {
    return prompts_shown_.load();
}

}  // namespace lumaris::platform
