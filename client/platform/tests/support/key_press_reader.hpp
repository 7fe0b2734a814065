#pragma once

#include <poll.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "xcb_connection.hpp"

namespace lumaris::platform::testing {

// A window that covers the screen and holds the input focus, as a focused application would. It
// reads each key press that reaches it as an X client does: the keycode and state of the event,
// looked up in the server's own keymap as it was when the reader opened.
class KeyPressReader {
public:
    struct Press {
        xcb_keycode_t keycode;
        xkb_keysym_t keysym;
        char32_t character;   // 0 when the key types none
        std::uint16_t state;  // the modifiers and group of the event, as X reports them
    };

    explicit KeyPressReader(const std::string& display)
        : connection_(XcbConnection::open(display.c_str())),
          context_(xkb_context_new(XKB_CONTEXT_NO_FLAGS), xkb_context_unref) {
        if (!connection_ || !context_) return;
        auto* c = connection_->get();
        if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                         XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
            return;
        }
        keymap_.reset(xkb_x11_keymap_new_from_device(context_.get(), c, xkb_x11_get_core_keyboard_device_id(c),
                                                     XKB_KEYMAP_COMPILE_NO_FLAGS));
        if (!keymap_) return;
        state_.reset(xkb_state_new(keymap_.get()));
        const auto* screen = &connection_->screen();
        window_ = xcb_generate_id(c);
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c, window_);
        xcb_flush(c);
        if (!next([](const xcb_generic_event_t* event) { return (event->response_type & 0x7f) == XCB_EXPOSE; })) return;
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        ready_ = connection_->sync();
    }

    bool ready() const { return ready_; }

    // The presses that arrive until there are `count`, or a second passes without one.
    std::vector<Press> presses(std::size_t count) {
        std::vector<Press> presses;
        while (presses.size() < count && next([&](const xcb_generic_event_t* event) {
                   if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
                   presses.push_back(read(*reinterpret_cast<const xcb_key_press_event_t*>(event)));
                   return true;
               })) {
        }
        return presses;
    }

    // The characters of the presses that arrive until there are `count` of them.
    std::u32string typed(std::size_t count) {
        std::u32string text;
        while (text.size() < count) {
            const auto press = presses(1);
            if (press.empty()) break;
            if (press[0].character != 0) text.push_back(press[0].character);
        }
        return text;
    }

private:
    Press read(const xcb_key_press_event_t& press) {
        // The state carries the modifiers in its low byte and the keyboard group in bits 13 and 14.
        xkb_state_update_mask(state_.get(), press.state & 0xff, 0, 0, 0, 0, (press.state >> 13) & 0x3);
        return Press{press.detail, xkb_state_key_get_one_sym(state_.get(), press.detail),
                     xkb_state_key_get_utf32(state_.get(), press.detail), press.state};
    }

    // Handles events until `accept` takes one; false when a second passes without it.
    template <typename Accept>
    bool next(Accept&& accept) {
        auto* c = connection_->get();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < deadline) {
            while (auto* event = xcb_poll_for_event(c)) {
                const bool accepted = accept(event);
                std::free(event);
                if (accepted) return true;
            }
            pollfd readable{xcb_get_file_descriptor(c), POLLIN, 0};
            poll(&readable, 1, 50);
        }
        return false;
    }

    std::shared_ptr<XcbConnection> connection_;
    std::unique_ptr<xkb_context, void (*)(xkb_context*)> context_;
    std::unique_ptr<xkb_keymap, void (*)(xkb_keymap*)> keymap_{nullptr, xkb_keymap_unref};
    std::unique_ptr<xkb_state, void (*)(xkb_state*)> state_{nullptr, xkb_state_unref};
    xcb_window_t window_ = 0;
    bool ready_ = false;
};

}  // namespace lumaris::platform::testing
