#include "event_poster.hpp"

namespace lumaris::platform {

std::optional<InputEvent> EventPoster::completed(InputEvent event) {
    if (!complete_event(event)) return std::nullopt;
    return event;
}

std::optional<InputEvent> EventPoster::create_keyboard_event(const EventSource& source, std::uint16_t key_code,
                                                             bool down) {
    InputEvent event;
    event.type = down ? EventType::KeyDown : EventType::KeyUp;
    event.source = source.state;
    event.key_code = key_code;
    return completed(std::move(event));
}

std::optional<InputEvent> EventPoster::create_mouse_event(const EventSource& source, EventType type, Point location,
                                                          std::uint32_t button) {
    InputEvent event;
    event.type = type;
    event.source = source.state;
    event.location = location;
    event.mouse_button = button;
    return completed(std::move(event));
}

std::optional<InputEvent> EventPoster::create_scroll_event(const EventSource& source, std::int32_t vertical,
                                                           std::int32_t horizontal) {
    InputEvent event;
    event.type = EventType::ScrollWheel;
    event.source = source.state;
    event.wheel_count = 2;
    event.wheel1 = vertical;
    event.wheel2 = horizontal;
    return completed(std::move(event));
}

std::optional<InputEvent> EventPoster::create_null_event(const EventSource& source) {
    InputEvent event;
    event.source = source.state;
    return completed(std::move(event));
}

std::optional<InputEvent> EventPoster::create_system_defined_event(std::int16_t subtype, std::int64_t data1,
                                                                   std::int64_t data2) {
    InputEvent event;
    event.type = EventType::SystemDefined;
    event.subtype = subtype;
    event.data1 = data1;
    event.data2 = data2;
    return completed(std::move(event));
}

}  // namespace lumaris::platform
