/*
 * Types UTF-8 text as keyboard events. The text is converted to UTF-16 and, while secure event
 * input is off, sent as one key press and release that carry the whole string. While it is on,
 * LumarisPostSecureASCIIText finds a real key stroke of the current layout for each character and
 * posts them all in one run.
 */
#include <new>
#include <vector>

#include "macos_status.hpp"
#include "platform_access.hpp"
#include "quartz_input.hpp"
#include "quartz_input_state.hpp"
#include "text_encoding.hpp"

namespace lumaris::native::macos {
namespace {

namespace flags = platform::event_flags;
using platform::SourceState;

constexpr std::size_t kMaxTextBytes = 65536;
// Tighter than the byte limit: 2000 ASCII characters pass while secure input is off but give
// kInvalidArgument while it is on.
constexpr std::size_t kMaxSecureUnits = 1024;

struct KeyStroke {
    std::uint16_t key_code;
    std::uint64_t flags;
};

// The modifier states tried, in order, with the event flags that produce them.
constexpr std::pair<std::uint32_t, std::uint64_t> kQuartzModifiers[] = {
    {0, 0},
    {2, flags::kShift},
    {8, flags::kOption},
    {10, flags::kShift | flags::kOption},
};

// The first key and modifier state of the layout that types exactly this character.
std::optional<KeyStroke> LumarisASCIIKeyStrokeForLayout(const platform::KeyboardLayout& layout, char16_t unit) {
    // Newline and tab lie outside this range, so secure text containing either is refused as a
    // whole.
    if (unit < 0x20 || unit > 0x7E) return std::nullopt;
    // Modifier states form the outer loop, so a plain key wins over one needing Shift or Option,
    // whatever the key codes. On a US layout 'A' finds nothing in state 0 and matches in state 2,
    // with Shift.
    for (const auto& [state, state_flags] : kQuartzModifiers) {
        for (std::uint16_t key_code = 0; key_code < platform::KeyboardLayout::kKeyCodes; ++key_code) {
            const auto typed = layout.translate(key_code, state);
            if (typed.size() == 1 && typed[0] == unit) return KeyStroke{key_code, state_flags};
        }
    }
    return std::nullopt;
}

bool secure_input_enabled(platform::EventPoster& poster) {
    std::lock_guard lock(quartz_input_state().input_system_lock());
    return poster.secure_event_input_enabled();
}

std::int32_t post_unicode_text(platform::EventPoster& poster, const std::u16string& units) {
    const auto source = poster.create_source(SourceState::HidSystem);
    if (!source) return kEventFailed;
    // Key code 0 is only a carrier; the attached string is what gets typed. Both events are built
    // before either is posted, so a press cannot go out without its release.
    auto down = poster.create_keyboard_event(*source, 0, true);
    auto up = poster.create_keyboard_event(*source, 0, false);
    if (!down || !up) return kEventFailed;
    for (auto* event : {&*down, &*up}) {
        event->text = units;
        event->flags = 0;
    }
    poster.post(*down);
    poster.post(*up);
    return kPosted;
}

}  // namespace
}  // namespace lumaris::native::macos

using namespace lumaris::native::macos;

extern "C" std::int32_t lumaris_gs_input_text_utf8(const std::uint8_t* text, std::size_t length) {
    const auto platform = current_platform();
    if (!accessibility_trusted(*platform)) return kNotTrusted;
    if (text == nullptr || length == 0 || length > kMaxTextBytes) return kInvalidArgument;
    try {
        const auto units = lumaris::platform::utf8_to_utf16({text, length});
        if (!units || units->empty()) return kInvalidArgument;
        auto& poster = *platform->events;
        // Called inside the try, so a failed allocation on the secure path also ends as
        // kAllocationFailed.
        if (secure_input_enabled(poster)) return LumarisPostSecureASCIIText(units->data(), units->size());
        return post_unicode_text(poster, *units);
    } catch (const std::bad_alloc&) {
        return kAllocationFailed;
    }
}

extern "C" std::int32_t LumarisPostSecureASCIIText(const char16_t* units, std::size_t count) {
    if (units == nullptr || count == 0 || count > kMaxSecureUnits) return kInvalidArgument;
    const auto platform = current_platform();
    auto& poster = *platform->events;
    const auto layout = poster.current_keyboard_layout();
    if (!layout) return kUnsupported;

    // Everything is built before anything is posted, so that the strokes go out as one block and
    // text that cannot be typed fails whole.
    std::vector<KeyStroke> strokes;
    strokes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto stroke = LumarisASCIIKeyStrokeForLayout(*layout, units[i]);
        if (!stroke) return kUnsupported;
        strokes.push_back(*stroke);
    }
    const auto source = poster.create_source(SourceState::Private);
    if (!source) return kEventFailed;
    std::vector<lumaris::platform::InputEvent> events;
    events.reserve(strokes.size() * 2);
    for (const auto& stroke : strokes) {
        for (const bool down : {true, false}) {
            auto event = poster.create_keyboard_event(*source, stroke.key_code, down);
            if (!event) return kEventFailed;
            // Shift and Option travel only as flags on the character's own events; no separate
            // modifier keys are pressed.
            event->flags = stroke.flags;
            events.push_back(std::move(*event));
        }
    }

    // Held across the test and the posting, so strokes of two callers cannot mix. Secure input may
    // have ended while the events were being built, hence the test here; in that case nothing is
    // posted.
    std::lock_guard post_lock(quartz_input_state().secure_text_post_lock());
    if (!secure_input_enabled(poster)) return kUnsupported;
    for (const auto& event : events) poster.post(event);
    return kPosted;
}
