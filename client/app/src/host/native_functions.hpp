#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "host/native_bridge_error.hpp"
#include "lumaris_native.h"

namespace lumaris::app {

// The functions of liblumaris_native that App calls, found by name in the opened library. A
// null entry is one that is not bound. Types come from the library's C headers.
struct NativeFunctions {
    decltype(&lumaris_inject_mouse_move) injectMouseMove = nullptr;
    decltype(&lumaris_inject_mouse_move_scaled) injectMouseMoveScaled = nullptr;
    decltype(&lumaris_set_capture_display) setCaptureDisplay = nullptr;
    decltype(&lumaris_inject_mouse_button) injectMouseButton = nullptr;
    decltype(&lumaris_inject_key) injectKey = nullptr;
    decltype(&lumaris_inject_mouse_scroll) injectMouseScroll = nullptr;
    decltype(&lumaris_inject_mouse_scroll_2d) injectMouseScroll2D = nullptr;
    decltype(&lumaris_inject_text) injectText = nullptr;
    decltype(&lumaris_input_permission_status) inputPermissionStatus = nullptr;
    decltype(&lumaris_request_input_permission) requestInputPermission = nullptr;
    decltype(&lumaris_screen_capture_permission_status) screenCapturePermissionStatus = nullptr;
    decltype(&lumaris_request_screen_capture_permission) requestScreenCapturePermission = nullptr;
    decltype(&lumaris_keep_display_active) keepDisplayActive = nullptr;
    decltype(&lumaris_clear_display_active) clearDisplayActive = nullptr;
    decltype(&lumaris_set_remote_display_active) setRemoteDisplayActive = nullptr;
    decltype(&lumaris_keep_host_reachable) keepHostReachable = nullptr;
    decltype(&lumaris_clear_host_reachable) clearHostReachable = nullptr;
    decltype(&lumaris_display_is_asleep) displayIsAsleep = nullptr;
    decltype(&lumaris_macos_capture_health_status) captureHealthStatus = nullptr;
    decltype(&lumaris_gcm128_decrypt) gcm128Decrypt = nullptr;
    decltype(&lumaris_fec_reconstruct) fecReconstruct = nullptr;

    // The names of every function found, also of those that App only requires to exist.
    std::set<std::string, std::less<>> bound;
};

// Every function in its fixed order. A missing required one fails with its name and the
// loader's text; a missing optional one stays unbound, and a gap in an optional group leaves
// the rest of that group unbound.
std::expected<NativeFunctions, NativeBridgeError> bindNativeFunctions(void* library);
// Only the decryption and block-reconstruction functions, as far as they are found.
NativeFunctions bindCryptoFunctions(void* library);

// The loader's text of its last failure, or `otherwise`.
QString nativeLoaderError(const char* otherwise = "unknown error");

}  // namespace lumaris::app
