#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "event_poster.hpp"
#include "timer_source.hpp"
#include "xcb_connection.hpp"
#include "xcb_keyboard_mapping.hpp"

namespace lumaris::platform {

// Posts events into an X session through XTEST, so that they move the real pointer and type
// into the focused window. A key is pressed by its position (mac_key_positions), so that the
// session's own layout decides what it types; modifiers that an event's flags ask for and the
// session does not hold are pressed around the key. Text is typed by character: characters that
// the server's keyboard mapping lacks are bound to spare keycodes, which are given back
// `kKeymapRestoreDelay` after the last text, once the focused client has read the mapping.
// Wheel events in pixels become wheel clicks of 40 pixels; what is left over counts towards the
// next event of the same wheel. Each post returns once the server has handled it, or when it
// does not answer in time. A text goes out as one batch of requests: the session is read once
// for it, and the server is waited for once at its end (and before a spare keycode that the
// text already used is bound to another character).
class XcbEventPoster final : public EventPoster, public std::enable_shared_from_this<XcbEventPoster> {
public:
    static constexpr std::chrono::seconds kKeymapRestoreDelay{3};
    // How long the focused client is given to read the keys typed so far before a keycode among
    // them changes its character.
    static constexpr std::chrono::milliseconds kRebindSettle{5};

    XcbEventPoster(std::shared_ptr<const XcbConnection> connection, std::shared_ptr<TimerSource> timers);
    ~XcbEventPoster() override;
    XcbEventPoster(const XcbEventPoster&) = delete;
    XcbEventPoster& operator=(const XcbEventPoster&) = delete;

    std::optional<EventSource> create_source(SourceState state) override;
    void post(const InputEvent& event) override;
    bool key_state(SourceState state, std::uint16_t key_code) override;
    // X has no secure event input.
    bool secure_event_input_enabled() override { return false; }
    // Read from the session's keyboard mapping and group at each call, so that it follows a
    // change of layout.
    std::shared_ptr<const KeyboardLayout> current_keyboard_layout() override;

protected:
    bool complete_event(InputEvent& event) override;

private:
    struct PointerState {
        Point location;
        std::uint16_t modifiers = 0;  // X modifier mask
    };
    // What typing text reads from the session, kept up to date with the bindings it makes.
    struct KeySession {
        XcbKeyboardMapping mapping;
        std::uint16_t state = 0;  // X core state: the modifiers held and the keyboard group
    };

    std::optional<PointerState> query_pointer() const;
    // The keyboard mapping and the core state, in one round trip.
    std::optional<KeySession> read_key_session() const;
    void post_key(const InputEvent& event);
    void post_mouse(const InputEvent& event);
    void post_scroll(const InputEvent& event);
    void post_system_defined(const InputEvent& event);
    void type_text(std::u16string_view text);
    // A keycode that types the keysym, bound to a spare one until the keymap is restored when the
    // mapping has none.
    std::optional<XcbKeyboardMapping::Position> key_for(KeySession& session, Keysym keysym);
    void fake_key(bool press, xcb_keycode_t keycode) const;
    void fake_button(bool press, std::uint8_t button) const;
    void fake_motion(Point location) const;
    // Presses the key, and releases it again when asked, with the modifier keys of `flags` that
    // the core `state` does not hold pressed around it.
    void press(std::uint16_t state, xcb_keycode_t keycode, std::uint64_t flags, bool release);
    // `flags` less the modifiers that the core `state` lacks while a key of theirs is down.
    std::uint64_t without_held_modifiers(std::uint64_t flags, std::uint16_t state) const;
    void schedule_keymap_restore();
    // Unbinds the keycodes bound for text; needs `mutex_`.
    void restore_keymap_locked();

    std::shared_ptr<const XcbConnection> connection_;
    std::shared_ptr<TimerSource> timers_;
    std::mutex mutex_;  // keyboard mapping changes, wheel remainders and multi-request posts
    // Bound for text by this poster and not given back yet; reused when no spare is left.
    std::vector<xcb_keycode_t> borrowed_keycodes_;
    std::size_t next_borrowed_ = 0;
    std::set<xcb_keycode_t> bound_in_post_;  // bound since the server last caught up
    std::uint64_t restore_generation_ = 0;
    std::int32_t vertical_carry_ = 0;  // pixels not yet scrolled
    std::int32_t horizontal_carry_ = 0;
};

}  // namespace lumaris::platform
