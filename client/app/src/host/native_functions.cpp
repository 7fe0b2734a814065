/*
 * Looks up the native library's functions by name with dlsym and puts their addresses into typed
 * pointers. Binding has two stages: names are first collected with their addresses in a map, then
 * copied from there into the slots of NativeFunctions, so a name that was not found ends as a null
 * slot. One entry point binds the whole table and can fail; the other binds just the two crypto
 * functions and cannot. The pointers are valid only while the library stays open.
 */
#include "host/native_functions.hpp"

#include <dlfcn.h>

#include <array>
#include <map>

namespace lumaris::app {
namespace {

// What a missing symbol means: Required ends the binding with an error, Optional leaves that one
// name out, and a value that names a group also stops the lookup of the group's later names.
enum class Need { Required, Optional, AudioGroup };

// Table order matters: the first missing required name is the one reported, and a group's gap
// affects only the entries after it.
struct Symbol {
    const char* name;
    Need need;
};

// The library's audio playback is unused on this platform; App never calls that group, so it may
// be missing.
constexpr std::array kSymbols{
    Symbol{"lumaris_inject_mouse_move", Need::Required},
    Symbol{"lumaris_inject_mouse_move_scaled", Need::Required},
    Symbol{"lumaris_set_capture_display", Need::Required},
    Symbol{"lumaris_inject_mouse_button", Need::Required},
    Symbol{"lumaris_inject_key", Need::Required},
    Symbol{"lumaris_inject_mouse_scroll", Need::Required},
    Symbol{"lumaris_inject_mouse_scroll_2d", Need::Optional},
    Symbol{"lumaris_inject_text", Need::Required},
    Symbol{"lumaris_input_permission_status", Need::Required},
    Symbol{"lumaris_request_input_permission", Need::Required},
    Symbol{"lumaris_screen_capture_permission_status", Need::Required},
    Symbol{"lumaris_request_screen_capture_permission", Need::Required},
    Symbol{"lumaris_force_dwm_flush", Need::Required},
    Symbol{"lumaris_is_dwm_enabled", Need::Required},
    Symbol{"lumaris_force_cursor_refresh", Need::Required},
    Symbol{"lumaris_keep_display_active", Need::Required},
    Symbol{"lumaris_clear_display_active", Need::Required},
    Symbol{"lumaris_set_remote_display_active", Need::Required},
    Symbol{"lumaris_keep_host_reachable", Need::Required},
    Symbol{"lumaris_clear_host_reachable", Need::Required},
    Symbol{"lumaris_display_is_asleep", Need::Required},
    Symbol{"lumaris_macos_capture_health_status", Need::Optional},
    Symbol{"lumaris_start_frame_forcing", Need::Required},
    Symbol{"lumaris_stop_frame_forcing", Need::Required},
    Symbol{"lumaris_is_frame_forcing_active", Need::Required},
    Symbol{"lumaris_force_frame_update", Need::Required},
    Symbol{"lumaris_service_is_running", Need::Required},
    Symbol{"lumaris_service_connect", Need::Required},
    Symbol{"lumaris_service_disconnect", Need::Required},
    Symbol{"lumaris_service_start_capture", Need::Required},
    Symbol{"lumaris_service_stop_capture", Need::Required},
    Symbol{"lumaris_service_get_frame", Need::Required},
    Symbol{"lumaris_service_is_connected", Need::Required},
    Symbol{"lumaris_service_is_capturing", Need::Required},
    Symbol{"lumaris_free_buffer", Need::Required},
    Symbol{"lumaris_gamestream_audio_initialize", Need::AudioGroup},
    Symbol{"lumaris_gamestream_audio_submit", Need::AudioGroup},
    Symbol{"lumaris_gamestream_audio_destroy", Need::AudioGroup},
    Symbol{"lumaris_gamestream_audio_dropped_packets", Need::AudioGroup},
    Symbol{"lumaris_gcm128_decrypt", Need::Optional},
    Symbol{"lumaris_fec_reconstruct", Need::Optional},
};

using Found = std::map<std::string, void*, std::less<>>;

// The pointer type is deduced from the slot, so the cast follows the C header's declaration.
// Nothing at run time compares it with the library's real signature, and a name spelled
// differently from the lookup table gives a null slot without any error.
template <typename Function>
void take(Function& slot, const Found& found, std::string_view name) {
    const auto entry = found.find(name);
    // POSIX guarantees that a symbol's address converts to a function pointer.
    slot = entry != found.end() ? reinterpret_cast<Function>(entry->second) : nullptr;
}

// Shared by both binding paths, so the crypto slots are filled the same way in each.
void takeCrypto(NativeFunctions& functions, const Found& found) {
    take(functions.gcm128Decrypt, found, "lumaris_gcm128_decrypt");
    take(functions.fecReconstruct, found, "lumaris_fec_reconstruct");
}

// A new function needs an entry in kSymbols as well as a line here, since `found` holds nothing
// but names from that table.
NativeFunctions typedFunctions(const Found& found) {
    NativeFunctions functions;
    take(functions.injectMouseMove, found, "lumaris_inject_mouse_move");
    take(functions.injectMouseMoveScaled, found, "lumaris_inject_mouse_move_scaled");
    take(functions.setCaptureDisplay, found, "lumaris_set_capture_display");
    take(functions.injectMouseButton, found, "lumaris_inject_mouse_button");
    take(functions.injectKey, found, "lumaris_inject_key");
    take(functions.injectMouseScroll, found, "lumaris_inject_mouse_scroll");
    take(functions.injectMouseScroll2D, found, "lumaris_inject_mouse_scroll_2d");
    take(functions.injectText, found, "lumaris_inject_text");
    take(functions.inputPermissionStatus, found, "lumaris_input_permission_status");
    take(functions.requestInputPermission, found, "lumaris_request_input_permission");
    take(functions.screenCapturePermissionStatus, found, "lumaris_screen_capture_permission_status");
    take(functions.requestScreenCapturePermission, found, "lumaris_request_screen_capture_permission");
    take(functions.keepDisplayActive, found, "lumaris_keep_display_active");
    take(functions.clearDisplayActive, found, "lumaris_clear_display_active");
    take(functions.setRemoteDisplayActive, found, "lumaris_set_remote_display_active");
    take(functions.keepHostReachable, found, "lumaris_keep_host_reachable");
    take(functions.clearHostReachable, found, "lumaris_clear_host_reachable");
    take(functions.displayIsAsleep, found, "lumaris_display_is_asleep");
    take(functions.captureHealthStatus, found, "lumaris_macos_capture_health_status");
    takeCrypto(functions, found);
    // Names without a slot, such as lumaris_free_buffer, are recorded here too, so `bound` can be
    // larger than the set of usable pointers.
    for (const auto& [name, symbol] : found) functions.bound.insert(name);
    return functions;
}

// Clears any older loader error first, so that a text read after a null result belongs to this
// lookup.
void* lookUp(void* library, const char* name) {
    dlerror();
    return dlsym(library, name);
}

}  // namespace

// Reading the text also clears it in the loader: a second call straight after the first returns
// `otherwise`. Call it right after the failure, before any other loader call.
QString nativeLoaderError(const char* otherwise) {
    const char* text = dlerror();
    return QString::fromLocal8Bit(text != nullptr ? text : otherwise);
}

std::expected<NativeFunctions, NativeBridgeError> bindNativeFunctions(void* library) {
    Found found;
    // Groups in which a name was already missing. If the second audio name is absent, the first
    // stays in `found` and the third and fourth are not looked up.
    std::set<Need> brokenGroups;
    for (const Symbol& symbol : kSymbols) {
        if (brokenGroups.contains(symbol.need)) continue;
        if (void* address = lookUp(library, symbol.name)) {
            found.emplace(symbol.name, address);
            continue;
        }
        // Returning here drops everything found so far, so a caller gets either a full set of
        // required functions or none.
        if (symbol.need == Need::Required) {
            return std::unexpected(
                NativeBridgeError{NativeBridgeError::Kind::SymbolMissing,
                                  QString::fromLatin1(symbol.name) + QStringLiteral(": ") + nativeLoaderError()});
        }
        // Optional is not a group: marking it broken would skip every later optional symbol, the
        // crypto functions included, after a single gap.
        if (symbol.need != Need::Optional) brokenGroups.insert(symbol.need);
    }
    return typedFunctions(found);
}

// Cannot fail: each name is tried by itself, and a missing one leaves its slot null, which
// NativeBridge tests before calling.
NativeFunctions bindCryptoFunctions(void* library) {
    Found found;
    for (const char* name : {"lumaris_gcm128_decrypt", "lumaris_fec_reconstruct"}) {
        if (void* address = lookUp(library, name)) found.emplace(name, address);
    }
    NativeFunctions functions;
    takeCrypto(functions, found);
    for (const auto& [name, symbol] : found) functions.bound.insert(name);
    return functions;
}

}  // namespace lumaris::app
