#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "input_event.hpp"
#include "keyboard_layout.hpp"

namespace lumaris::platform {

// Posts input events into the user's session. Events are built in two steps, as the system's
// own event API does it: a source, then an event from it; either step can fail.
class EventPoster {
public:
    virtual ~EventPoster() = default;

    virtual std::optional<EventSource> create_source(SourceState state) = 0;

    // A key event; it carries the Caps Lock flag as the session has it.
    std::optional<InputEvent> create_keyboard_event(const EventSource& source, std::uint16_t key_code, bool down);
    std::optional<InputEvent> create_mouse_event(const EventSource& source, EventType type, Point location,
                                                 std::uint32_t button);
    // A scroll event in pixel units with two wheels.
    std::optional<InputEvent> create_scroll_event(const EventSource& source, std::int32_t vertical,
                                                  std::int32_t horizontal);
    // An empty event; its location is the current pointer location.
    std::optional<InputEvent> create_null_event(const EventSource& source);
    // A system-defined event (auxiliary keys such as brightness), built without a source.
    std::optional<InputEvent> create_system_defined_event(std::int16_t subtype, std::int64_t data1, std::int64_t data2);

    virtual void post(const InputEvent& event) = 0;

    // Whether the key is down in the given state table; for Caps Lock (key code 0x39) whether
    // the lock is on.
    virtual bool key_state(SourceState state, std::uint16_t key_code) = 0;
    // Secure event input (a password field has focus): Unicode strings are not delivered then.
    virtual bool secure_event_input_enabled() = 0;
    // The current keyboard layout when it is an ASCII-capable one.
    virtual std::shared_ptr<const KeyboardLayout> current_keyboard_layout() = 0;

protected:
    // Completes a new event from the session's state: the Caps Lock flag of key events and the
    // location of empty events. False when the event cannot be created.
    virtual bool complete_event(InputEvent& event) = 0;

private:
    std::optional<InputEvent> completed(InputEvent event);
};

}  // namespace lumaris::platform
