#pragma once

#include <mutex>
#include <vector>

#include "event_poster.hpp"
#include "xcb_connection.hpp"
#include "xcb_keyboard_mapping.hpp"

namespace lumaris::platform {

// Posts events into an X session through XTEST, so that they move the real pointer and type
// into the focused window. Keys are the US keyboard's (us_mac_keys); modifiers that an event's
// flags ask for and the session does not hold are pressed around the key. Characters that the
// server's keyboard mapping lacks are bound to spare keycodes. Wheel events in pixels become
// wheel clicks of 40 pixels; what is left over counts towards the next event of the same wheel.
// Each post returns once the server has handled it, or when it does not answer in time.
class XcbEventPoster final : public EventPoster {
public:
    explicit XcbEventPoster(std::shared_ptr<const XcbConnection> connection);

    std::optional<EventSource> create_source(SourceState state) override;
    void post(const InputEvent& event) override;
    bool key_state(SourceState state, std::uint16_t key_code) override;
    // X has no secure event input.
    bool secure_event_input_enabled() override { return false; }
    std::shared_ptr<const KeyboardLayout> current_keyboard_layout() override { return layout_; }

protected:
    bool complete_event(InputEvent& event) override;

private:
    struct PointerState {
        Point location;
        std::uint16_t modifiers = 0;  // X modifier mask
    };

    std::optional<PointerState> query_pointer() const;
    void post_key(const InputEvent& event);
    void post_mouse(const InputEvent& event);
    void post_scroll(const InputEvent& event);
    void post_system_defined(const InputEvent& event);
    void type_text(std::u16string_view text);
    // Presses and releases the keysym's key, with Shift around it when its column needs it.
    void tap(Keysym keysym);
    std::optional<XcbKeyboardMapping::Position> key_for(Keysym keysym);
    void fake_key(bool press, xcb_keycode_t keycode) const;
    void fake_button(bool press, std::uint8_t button) const;
    void fake_motion(Point location) const;
    // Presses the key, and releases it again when asked, with the modifiers of `flags` that the
    // session does not hold pressed around it (not around a modifier key itself).
    void press(xcb_keycode_t keycode, Keysym keysym, std::uint64_t flags, bool release);

    std::shared_ptr<const XcbConnection> connection_;
    std::shared_ptr<const KeyboardLayout> layout_;
    std::mutex mutex_;  // keyboard mapping changes, wheel remainders and multi-request posts
    std::vector<xcb_keycode_t> borrowed_keycodes_;
    std::size_t next_borrowed_ = 0;
    std::int32_t vertical_carry_ = 0;  // pixels not yet scrolled
    std::int32_t horizontal_carry_ = 0;
};

}  // namespace lumaris::platform
