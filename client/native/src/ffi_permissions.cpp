/*
 * Turns macOS permission checks and power settings into plain C calls. The permission calls ask
 * the current platform and answer 1 or 0, with separate forms for reading a status and requesting
 * access. The power calls switch the host-waiting and session-active settings with 1 or 0 and
 * return the power function's own result.
 */
#include "lumaris_native_permissions.h"
#include "macos/platform_access.hpp"
#include "macos/power_assertions.hpp"

using lumaris::native::macos::current_platform;

extern "C" int32_t lumaris_screen_capture_permission_status(void) {
    return current_platform()->permissions->screen_capture_preflight() ? 1 : 0;
}

extern "C" int32_t lumaris_request_screen_capture_permission(void) {
    return current_platform()->permissions->request_screen_capture() ? 1 : 0;
}

extern "C" int32_t lumaris_input_permission_status(void) {
    return current_platform()->permissions->accessibility_trusted(false) ? 1 : 0;
}

extern "C" int32_t lumaris_request_input_permission(void) {
    // Passing true is all that sets this request apart from the status query, which passes false.
    return current_platform()->permissions->accessibility_trusted(true) ? 1 : 0;
}

extern "C" int32_t lumaris_keep_host_reachable(void) {
    return lumaris_macos_power_set_host_waiting(1);
}

extern "C" int32_t lumaris_clear_host_reachable(void) {
    return lumaris_macos_power_set_host_waiting(0);
}

extern "C" int32_t lumaris_keep_display_active(void) {
    return lumaris_macos_power_set_session_active(1);
}

extern "C" int32_t lumaris_clear_display_active(void) {
    return lumaris_macos_power_set_session_active(0);
}

extern "C" int32_t lumaris_set_remote_display_active(int32_t active) {
    // Drives the same session-active setting as the keep and clear display calls. Any nonzero
    // value, such as 5 or -1, is passed on as 1.
    return lumaris_macos_power_set_session_active(active != 0 ? 1 : 0);
}

extern "C" int32_t lumaris_display_is_asleep(void) {
    return lumaris_macos_power_display_is_asleep();
}
