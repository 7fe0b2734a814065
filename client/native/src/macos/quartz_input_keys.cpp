/*
 * Turns set 1 scan codes into macOS key events and records in the shared input state which keys
 * are down. A key first passes the special-key function, which deals with brightness and the
 * input-source switch itself; otherwise it is mapped to a Mac key code, given modifier flags
 * worked out from the held keys, posted and then recorded. Lock-key syncing is built on the same
 * key function, and reset walks the record to release what is still held.
 */
#include "macos_status.hpp"
#include "platform_access.hpp"
#include "quartz_input.hpp"
#include "quartz_input_state.hpp"
#include "set1_key_codes.hpp"

namespace lumaris::native::macos {
namespace {

namespace flags = platform::event_flags;
using platform::SourceState;

constexpr std::int32_t kF1 = 0x3B;
constexpr std::int32_t kF2 = 0x3C;
constexpr std::int32_t kHangulToggle = 0x72;
constexpr std::int32_t kHangulToggleBreak = 0xF2;
constexpr std::uint32_t kWindowsKeyLeft = 0x5B;
constexpr std::uint32_t kWindowsKeyRight = 0x5C;
constexpr std::uint16_t kSpace = 0x31;
constexpr std::int32_t kCapsLockScanCode = 0x3A;
constexpr std::uint32_t kCapsLockLockBit = 0x2;

// Auxiliary-key events: system-defined, subtype 8; the key type sits in the high half of data1.
constexpr std::int16_t kAuxiliaryKeySubtype = 8;
constexpr std::int64_t kBrightnessUp = 2;
constexpr std::int64_t kBrightnessDown = 3;

std::int32_t post_brightness_key(std::int64_t key_type, bool pressed) {
    const auto platform = current_platform();
    if (!accessibility_trusted(*platform)) return kNotTrusted;
    // The low half of data1 carries the direction. Brightness down gives 3 * 0x10000 + 0x0A00 =
    // 0x30A00 on its press and 0x30B00 on its release.
    const auto event = platform->events->create_system_defined_event(
        kAuxiliaryKeySubtype, key_type * 0x10000 + (pressed ? 0x0A00 : 0x0B00), -1);
    if (!event) return kEventFailed;
    platform->events->post(*event);
    return kPosted;
}

// The input-source switch of macOS.
std::int32_t post_control_space() {
    const auto platform = current_platform();
    if (!accessibility_trusted(*platform)) return kNotTrusted;
    // A whole stroke in one call, with Control carried as a flag and no event for the Control key
    // itself. Nothing enters the held-key record, so reset has nothing to undo here.
    for (const bool down : {true, false}) {
        if (!post_key_event(*platform->events, SourceState::HidSystem, kSpace, down, flags::kControl)) {
            return kEventFailed;
        }
    }
    return kPosted;
}

// A modifier's flag from the held keys as they were before this event, counting this event's
// own key by its direction.
bool side_flag(const QuartzInputState& state, std::uint16_t key_code, bool pressed, std::uint16_t left,
               std::uint16_t right) {
    // Releasing left while right is held keeps the flag; releasing left alone clears it, although
    // the record still shows left as held at this point.
    if (key_code == left) return pressed || state.key_held(right);
    if (state.key_held(left)) return true;
    if (key_code == right) return pressed;
    return state.key_held(right);
}

std::uint64_t modifier_flags(const QuartzInputState& state, std::uint32_t scan_code, std::uint16_t key_code,
                             bool pressed) {
    std::uint64_t result = 0;
    if (side_flag(state, key_code, pressed, kLeftShift, kRightShift)) result |= flags::kShift;
    if (side_flag(state, key_code, pressed, kLeftControl, kRightControl)) result |= flags::kControl;
    if (side_flag(state, key_code, pressed, kLeftOption, kRightOption)) result |= flags::kOption;
    const auto low = scan_code & 0xFF;
    // An extended 0x5B or 0x5C decides Command by its own direction alone; for other keys the
    // recorded state of kCommand decides.
    const bool windows_key = is_extended_set1(scan_code) && (low == kWindowsKeyLeft || low == kWindowsKeyRight);
    if (windows_key ? pressed : state.key_held(kCommand)) result |= flags::kCommand;
    return result;
}

// The flags of a release posted by reset: the modifiers held other than the key itself.
std::uint64_t release_flags(const QuartzInputState& state, std::uint16_t key_code) {
    // With key code 0 and left Shift (0x38) held, key 0 goes up with the Shift flag, then Shift
    // goes up with no flags, because its own key is left out.
    const auto other_held = [&](std::uint16_t modifier) { return modifier != key_code && state.key_held(modifier); };
    std::uint64_t result = 0;
    if (other_held(kLeftShift) || other_held(kRightShift)) result |= flags::kShift;
    if (other_held(kLeftControl) || other_held(kRightControl)) result |= flags::kControl;
    if (other_held(kLeftOption) || other_held(kRightOption)) result |= flags::kOption;
    if (other_held(kCommand)) result |= flags::kCommand;
    return result;
}

}  // namespace
}  // namespace lumaris::native::macos

using namespace lumaris::native::macos;

extern "C" std::int32_t lumaris_macos_input_special_key_set1(std::int32_t scan_code, std::int32_t pressed) {
    switch (scan_code) {
        case kF1:
            return post_brightness_key(kBrightnessDown, pressed != 0);
        case kF2:
            return post_brightness_key(kBrightnessUp, pressed != 0);
        case kHangulToggle:
        case kHangulToggleBreak:
            // The release answers kPosted rather than kNotSpecialKey, so the key function does not
            // go on to treat it as an ordinary key.
            return pressed != 0 ? post_control_space() : kPosted;
        default:
            return kNotSpecialKey;
    }
}

extern "C" std::int32_t lumaris_gs_input_key_set1(std::int32_t scan_code, std::int32_t pressed) {
    if (const auto special = lumaris_macos_input_special_key_set1(scan_code, pressed); special != kNotSpecialKey) {
        return special;
    }
    const auto platform = current_platform();
    if (!accessibility_trusted(*platform)) return kNotTrusted;
    const auto scan = static_cast<std::uint32_t>(scan_code);
    const auto key_code = mac_key_code_for_set1(scan);
    if (!key_code) return kUnsupported;

    auto& poster = *platform->events;
    const auto source = poster.create_source(SourceState::HidSystem);
    if (!source) return kEventFailed;
    auto event = poster.create_keyboard_event(*source, *key_code, pressed != 0);
    if (!event) return kEventFailed;
    auto& state = quartz_input_state();
    // Of the flags the new event came with, only Caps Lock survives; the other modifiers come from
    // this layer's record. This has to run before set_key below, because side_flag expects the
    // record as it was before the event.
    event->flags = (event->flags & flags::kCapsLock) | modifier_flags(state, scan, *key_code, pressed != 0);
    poster.post(*event);
    state.set_key(*key_code, pressed != 0);
    return kPosted;
}

extern "C" std::int32_t lumaris_gs_input_lock_keys(std::uint32_t state, std::uint32_t mask) {
    const auto platform = current_platform();
    if (!accessibility_trusted(*platform)) return kNotTrusted;
    if ((mask & kCapsLockLockBit) == 0) return kPosted;
    const bool wanted = (state & kCapsLockLockBit) != 0;
    // A Caps Lock stroke toggles the state, so sending one when the state already matches would
    // turn it the wrong way.
    if (platform->events->key_state(SourceState::CombinedSession, kCapsLock) == wanted) return kPosted;
    if (const auto pressed = lumaris_gs_input_key_set1(kCapsLockScanCode, 1); pressed != kPosted) return pressed;
    return lumaris_gs_input_key_set1(kCapsLockScanCode, 0);
}

extern "C" std::int32_t lumaris_gs_input_reset(void) {
    const auto platform = current_platform();
    if (!accessibility_trusted(*platform)) return kNotTrusted;
    auto& state = quartz_input_state();
    std::int32_t result = kPosted;
    // A failure is remembered but does not stop the walk. The button function clears the recorded
    // bit only on success, so a button that could not be released is tried again by the next
    // reset.
    for (std::uint32_t button = 0; button <= kMaxMouseButton; ++button) {
        if (state.button_held(button) && lumaris_gs_input_mouse_button(button, 0) != kPosted) result = kEventFailed;
    }
    auto& poster = *platform->events;
    // Each release is recorded before the next key is handled, so later events no longer carry the
    // flags of modifiers already let go.
    for (std::uint16_t key_code = 0; key_code < 128; ++key_code) {
        if (!state.key_held(key_code)) continue;
        if (!post_key_event(poster, SourceState::HidSystem, key_code, false, release_flags(state, key_code))) {
            result = kEventFailed;
            continue;
        }
        state.set_key(key_code, false);
    }
    return result;
}
