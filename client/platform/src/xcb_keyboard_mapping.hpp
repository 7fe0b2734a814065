#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "xcb_connection.hpp"

namespace lumaris::platform {

using Keysym = std::uint32_t;

// A copy of the server's core keyboard mapping: the keysyms of every keycode, by column
// (column 0 without Shift, column 1 with it).
class XcbKeyboardMapping {
public:
    struct Position {
        xcb_keycode_t keycode = 0;
        std::uint8_t column = 0;
    };

    // Empty when the server does not answer in time.
    static std::optional<XcbKeyboardMapping> fetch(const XcbConnection& connection);

    // The first keycode that types the keysym without Shift, else the first with Shift.
    std::optional<Position> find(Keysym keysym) const;
    Keysym keysym(xcb_keycode_t keycode, std::uint8_t column) const;
    std::vector<xcb_keycode_t> unused_keycodes() const;
    std::uint8_t keysyms_per_keycode() const { return per_keycode_; }
    // Changes the copy as a change of the keycode's keysyms on the server would.
    void assign(xcb_keycode_t keycode, const std::vector<Keysym>& keysyms);

private:
    xcb_keycode_t first_ = 0;
    std::uint8_t per_keycode_ = 0;
    std::vector<Keysym> keysyms_;
};

}  // namespace lumaris::platform
