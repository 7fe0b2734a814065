#pragma once

#include <cstdint>
#include <string>

namespace lumaris::platform {

// Where an event source takes its modifier and key state from.
enum class SourceState : std::int32_t { Private = -1, CombinedSession = 0, HidSystem = 1 };

// Event types, numbered as the Quartz event types they stand for.
enum class EventType : std::uint32_t {
    Null = 0,
    LeftMouseDown = 1,
    LeftMouseUp = 2,
    RightMouseDown = 3,
    RightMouseUp = 4,
    MouseMoved = 5,
    LeftMouseDragged = 6,
    RightMouseDragged = 7,
    KeyDown = 10,
    KeyUp = 11,
    SystemDefined = 14,
    ScrollWheel = 22,
    OtherMouseDown = 25,
    OtherMouseUp = 26,
    OtherMouseDragged = 27,
};

// Event flag bits of the modifier keys.
namespace event_flags {
inline constexpr std::uint64_t kCapsLock = 0x10000;
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kOption = 0x80000;
inline constexpr std::uint64_t kCommand = 0x100000;
}  // namespace event_flags

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct EventSource {
    SourceState state = SourceState::HidSystem;
};

// One input event as it is posted into the session at the HID tap. Fields that do not belong to
// the event's type stay zero.
struct InputEvent {
    EventType type = EventType::Null;
    SourceState source = SourceState::HidSystem;
    Point location;           // global display coordinates
    std::uint64_t flags = 0;  // event_flags
    std::uint16_t key_code = 0;
    std::u16string text;  // keyboard events: the Unicode string attached to them
    std::uint32_t mouse_button = 0;
    std::int64_t delta_x = 0;  // mouse delta fields
    std::int64_t delta_y = 0;
    std::int32_t wheel_count = 0;  // scroll events, in pixels
    std::int32_t wheel1 = 0;       // vertical
    std::int32_t wheel2 = 0;       // horizontal
    std::int16_t subtype = 0;      // system-defined events
    std::int64_t data1 = 0;
    std::int64_t data2 = 0;

    friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

}  // namespace lumaris::platform
