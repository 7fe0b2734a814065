#pragma once

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "xcb_connection.hpp"
#include "xcb_keyboard_mapping.hpp"

namespace lumaris::native::testing {

// A window that covers the screen and holds the input focus, as a focused application would;
// it reports the clicks and the characters that reach it.
class XTestWindow {
public:
    static constexpr std::uint32_t kBackground = 0x123456;

    // A reply to this window's requests waits behind every event already queued for it (a long
    // typed text is many thousands), which a busy server may take seconds to write out.
    static constexpr std::chrono::seconds kReplyLimit{30};

    explicit XTestWindow(const std::string& display)
        : connection_(platform::XcbConnection::open(display.c_str(), kReplyLimit)) {
        if (!connection_) return;
        auto* c = connection_->get();
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        window_ = xcb_generate_id(c);
        const std::uint32_t values[] = {kBackground, 1,
                                        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
                                            XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, screen_->width_in_pixels,
                          screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c, window_);
        xcb_flush(c);
        wait_for([](const xcb_generic_event_t* event) { return (event->response_type & 0x7f) == XCB_EXPOSE; });
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        xcb_clear_area(c, 0, window_, 0, 0, 0, 0);
        platform::XcbReply<xcb_get_input_focus_reply_t> synced(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        mapping_ = platform::XcbKeyboardMapping::fetch(*connection_);
    }

    bool ready() const { return connection_ && !connection_->failed() && mapping_.has_value(); }

    // Starts the screen saver, or resets it, as this client.
    void force_screen_saver(bool active) {
        xcb_force_screen_saver(connection_->get(), active ? XCB_SCREEN_SAVER_ACTIVE : XCB_SCREEN_SAVER_RESET);
        connection_->sync();
    }

    struct Click {
        std::uint8_t button;
        std::int16_t x;
        std::int16_t y;
    };

    std::optional<Click> next_click() {
        std::optional<Click> click;
        wait_for([&](const xcb_generic_event_t* event) {
            if ((event->response_type & 0x7f) != XCB_BUTTON_PRESS) return false;
            const auto* press = reinterpret_cast<const xcb_button_press_event_t*>(event);
            click = Click{press->detail, press->root_x, press->root_y};
            return true;
        });
        return click;
    }

    // The characters typed into the window until `count` have arrived or a second passes without one.
    std::u32string typed(std::size_t count) {
        std::u32string text;
        while (text.size() < count) {
            const bool more = wait_for([&](const xcb_generic_event_t* event) {
                const auto type = event->response_type & 0x7f;
                if (type == XCB_MAPPING_NOTIFY) mapping_ = platform::XcbKeyboardMapping::fetch(*connection_);
                if (type != XCB_KEY_PRESS) return false;
                const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
                const auto character = character_of(press->detail, (press->state & XCB_MOD_MASK_SHIFT) != 0);
                if (character != 0) text.push_back(character);
                return character != 0;
            });
            if (!more) break;
        }
        return text;
    }

private:
    char32_t character_of(xcb_keycode_t keycode, bool shift) const {
        if (!mapping_) return 0;
        auto keysym = mapping_->keysym(keycode, shift ? 1 : 0);
        if (keysym == 0) keysym = mapping_->keysym(keycode, 0);
        if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) return keysym;
        if ((keysym & 0xff000000) == 0x01000000) return keysym & 0x00ffffff;
        return 0;
    }

    // Handles events until `handle` accepts one; false when a second passes without it.
    template <typename Handler>
    bool wait_for(Handler&& handle) {
        auto* c = connection_->get();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < deadline) {
            while (auto* event = xcb_poll_for_event(c)) {
                const bool accepted = handle(event);
                std::free(event);
                if (accepted) return true;
            }
            pollfd readable{xcb_get_file_descriptor(c), POLLIN, 0};
            poll(&readable, 1, 50);
        }
        return false;
    }

    std::shared_ptr<platform::XcbConnection> connection_;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = 0;
    std::optional<platform::XcbKeyboardMapping> mapping_;
};

}  // namespace lumaris::native::testing
