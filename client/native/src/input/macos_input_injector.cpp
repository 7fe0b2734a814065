/*
 * Turns a remote viewer's mouse, wheel, key and text input into macOS events. Mouse, wheel and
 * ordinary key calls each create a fresh event source, build one event and post it, returning an
 * error at the first step that yields nothing. Keys are offered to the special-key path first, and
 * text goes whole to a separate call; both answer with status codes that become an InputError
 * here. The state kept between calls is the set of held modifiers, which inject_key updates and
 * stamps on the key events it posts.
 */
#include "macos_input_injector.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "macos/macos_status.hpp"
#include "macos/platform_access.hpp"
#include "macos/quartz_input.hpp"
#include "macos/quartz_input_state.hpp"
#include "macos/set1_key_codes.hpp"

namespace lumaris::native {
namespace {

namespace flags = platform::event_flags;
using platform::EventType;
using platform::SourceState;
using std::unexpected;

using macos::kCommand;
using macos::kLeftControl;
using macos::kLeftOption;
using macos::kLeftShift;
using macos::kRightControl;
using macos::kRightOption;
using macos::kRightShift;
// Key codes that inject_key records in pressed_modifiers_. Caps Lock is not tracked here: its flag
// is taken from the created event instead.
constexpr std::uint16_t kModifierKeys[] = {kCommand,    kLeftShift,   kLeftOption,  kLeftControl,
                                           kRightShift, kRightOption, kRightControl};
constexpr std::uint32_t kLargestRawKeyCode = 0xFFFF;

// Gets the position from a newly created null event, which carries the current pointer location.
// The event is only read, not posted.
std::expected<platform::Point, InputError> pointer_location(platform::EventPoster& poster) {
    const auto probe_source = poster.create_source(SourceState::HidSystem);
    if (!probe_source) return unexpected(InputError::injection_failed("Failed to create pointer probe source"));
    const auto probe = poster.create_null_event(*probe_source);
    if (!probe) return unexpected(InputError::injection_failed("Failed to read pointer position"));
    return probe->location;
}

std::expected<platform::EventSource, InputError> event_source(platform::EventPoster& poster) {
    const auto source = poster.create_source(SourceState::HidSystem);
    if (!source) return unexpected(InputError::injection_failed("Failed to create event source"));
    return *source;
}

// The macOS key code of a set-1 scan code; a scan code of 0 passes the key code through.
std::expected<std::uint16_t, InputError> key_code_for(std::uint32_t key_code, std::uint32_t scan_code) {
    // An extended code or a non-zero low byte goes through the set-1 table, and a code the table
    // lacks ends in the error below rather than falling back to key_code. With scan code 0, key
    // code 0x24 is returned as 0x24, while 0x10000 fails because it does not fit 16 bits.
    if (macos::is_extended_set1(scan_code) || (scan_code & 0xFF) != 0) {
        if (const auto mapped = macos::mac_key_code_for_set1(scan_code)) return *mapped;
    } else if (scan_code == 0 && key_code <= kLargestRawKeyCode) {
        return static_cast<std::uint16_t>(key_code);
    }
    return unexpected(InputError::injection_failed(fmt::format("Unsupported keyboard scan code: {:#x}", scan_code)));
}

}  // namespace

InputResult MacOSInputInjector::inject_mouse_move(std::int32_t x, std::int32_t y, bool absolute) {
    auto& poster = *macos::current_platform()->events;
    const auto source = event_source(poster);
    if (!source) return unexpected(source.error());
    platform::Point target{double(x), double(y)};
    if (!absolute) {
        const auto location = pointer_location(poster);
        if (!location) return unexpected(location.error());
        // With the pointer at (100, 50), a relative move of (-30, 5) posts the absolute target
        // (70, 55).
        target = {location->x + x, location->y + y};
    }
    const auto event = poster.create_mouse_event(*source, EventType::MouseMoved, target, 0);
    if (!event) return unexpected(InputError::injection_failed("Failed to create mouse event"));
    poster.post(*event);
    return {};
}

InputResult MacOSInputInjector::inject_mouse_move_scaled(std::int32_t x, std::int32_t y) {
    return inject_mouse_move(x, y, true);
}

InputResult MacOSInputInjector::inject_mouse_button(MouseButton button, bool pressed) {
    // Turned down before an event is built: the choice of type below starts from the left button,
    // so an extra button would be posted as a left click.
    if (button == MouseButton::Extra1 || button == MouseButton::Extra2) return unexpected(InputError::not_supported());
    auto& poster = *macos::current_platform()->events;
    // A button event carries a position of its own, so the click is placed where the pointer is
    // now.
    const auto location = pointer_location(poster);
    if (!location) return unexpected(location.error());
    const auto source = event_source(poster);
    if (!source) return unexpected(source.error());
    EventType type = pressed ? EventType::LeftMouseDown : EventType::LeftMouseUp;
    if (button == MouseButton::Right) type = pressed ? EventType::RightMouseDown : EventType::RightMouseUp;
    if (button == MouseButton::Middle) type = pressed ? EventType::OtherMouseDown : EventType::OtherMouseUp;
    // The enum value doubles as the Quartz button number (0 left, 1 right, 2 middle), so
    // renumbering MouseButton would change which button is posted.
    const auto event = poster.create_mouse_event(*source, type, *location, static_cast<std::uint32_t>(button));
    if (!event) return unexpected(InputError::injection_failed("Failed to create mouse event"));
    poster.post(*event);
    return {};
}

InputResult MacOSInputInjector::inject_mouse_wheel(std::int32_t delta_x, std::int32_t delta_y) {
    auto& poster = *macos::current_platform()->events;
    const auto source = event_source(poster);
    if (!source) return unexpected(source.error());
    // The vertical delta goes first here, the reverse of this method's own parameter order.
    const auto event = poster.create_scroll_event(*source, delta_y, delta_x);
    if (!event) return unexpected(InputError::injection_failed("Failed to create scroll event"));
    poster.post(*event);
    return {};
}

// Rebuilds the flags from the held keys. Left and right keys are tracked apart, so releasing left
// Shift while right Shift is still down keeps the shift flag.
std::uint64_t MacOSInputInjector::modifier_flags() const {
    std::uint64_t result = 0;
    if (pressed_modifiers_.test(kLeftShift) || pressed_modifiers_.test(kRightShift)) result |= flags::kShift;
    if (pressed_modifiers_.test(kLeftControl) || pressed_modifiers_.test(kRightControl)) result |= flags::kControl;
    if (pressed_modifiers_.test(kLeftOption) || pressed_modifiers_.test(kRightOption)) result |= flags::kOption;
    if (pressed_modifiers_.test(kCommand)) result |= flags::kCommand;
    return result;
}

InputResult MacOSInputInjector::inject_key(std::uint32_t key_code, std::uint32_t scan_code, bool pressed) {
    // A posted special key is finished here and leaves pressed_modifiers_ alone; only
    // kNotSpecialKey continues to the ordinary keyboard path.
    const auto special = lumaris_macos_input_special_key_set1(static_cast<std::int32_t>(scan_code), pressed ? 1 : 0);
    if (special == macos::kNotTrusted) return unexpected(InputError::permission_denied());
    if (special == macos::kPosted) return {};
    if (special != macos::kNotSpecialKey) {
        return unexpected(InputError::injection_failed(fmt::format("macOS special-key injection failed: {}", special)));
    }

    auto& poster = *macos::current_platform()->events;
    const auto source = event_source(poster);
    if (!source) return unexpected(source.error());
    const auto mac_key_code = key_code_for(key_code, scan_code);
    if (!mac_key_code) return unexpected(mac_key_code.error());
    auto event = poster.create_keyboard_event(*source, *mac_key_code, pressed);
    if (!event) return unexpected(InputError::injection_failed("Failed to create keyboard event"));
    if (std::ranges::find(kModifierKeys, *mac_key_code) != std::end(kModifierKeys)) {
        // Must precede modifier_flags() below, so that a Shift press already carries the shift
        // flag and its release no longer does. It follows event creation, so a failure there
        // leaves the held set unchanged.
        pressed_modifiers_.set(*mac_key_code, pressed);
    }
    // Caps Lock is the one flag kept from the created event; the rest are replaced by the
    // modifiers held through this injector.
    event->flags = (event->flags & flags::kCapsLock) | modifier_flags();
    poster.post(*event);
    return {};
}

InputResult MacOSInputInjector::inject_text(std::span<const std::uint8_t> text) {
    const auto status = lumaris_gs_input_text_utf8(text.data(), text.size());
    switch (status) {
        case macos::kPosted:
            return {};
        case macos::kUnsupported:
            return unexpected(InputError::not_supported());
        case macos::kNotTrusted:
            return unexpected(InputError::permission_denied());
        default:
            return unexpected(InputError::injection_failed(fmt::format("macOS text injection failed: {}", status)));
    }
}

}  // namespace lumaris::native
