/*
 * Fetches the server's keyboard mapping once into a flat list, one run of `per_keycode_` keysyms
 * per keycode from `first_` on, and answers lookups from that copy without another round trip.
 * Index and keycode convert into each other by that stride. A caller that rebinds a keycode on the
 * server must also pass the change to `assign`, or later searches work on the old symbols.
 */
#include "xcb_keyboard_mapping.hpp"

#include <algorithm>

namespace lumaris::platform {

std::optional<XcbKeyboardMapping> XcbKeyboardMapping::fetch(const XcbConnection& connection) {
    const auto* setup = xcb_get_setup(connection.get());
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    const auto reply = connection.reply<xcb_get_keyboard_mapping_reply_t>(
        xcb_get_keyboard_mapping(connection.get(), setup->min_keycode, count));
    if (!reply) return std::nullopt;
    XcbKeyboardMapping mapping;
    mapping.first_ = setup->min_keycode;
    mapping.per_keycode_ = reply->keysyms_per_keycode;
    const auto* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
    mapping.keysyms_.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    return mapping;
}

std::optional<XcbKeyboardMapping::Position> XcbKeyboardMapping::find(Keysym keysym) const {
    if (keysym == 0 || per_keycode_ == 0) return std::nullopt;
    // Columns form the outer loop, so a keysym at column 0 of keycode 50 wins over the same one at
    // column 1 of keycode 10. Columns from 2 on are not searched.
    for (std::uint8_t column = 0; column < std::min<std::uint8_t>(per_keycode_, 2); ++column) {
        for (std::size_t at = column; at < keysyms_.size(); at += per_keycode_) {
            if (keysyms_[at] == keysym) {
                // With `first_` 8 and 4 keysyms per keycode, index 121 is met in the pass for
                // column 1 and gives keycode 8 + 121 / 4 = 38.
                return Position{static_cast<xcb_keycode_t>(first_ + at / per_keycode_), column};
            }
        }
    }
    return std::nullopt;
}

Keysym XcbKeyboardMapping::keysym(xcb_keycode_t keycode, std::uint8_t column) const {
    if (keycode < first_ || column >= per_keycode_) return 0;
    const std::size_t at = static_cast<std::size_t>(keycode - first_) * per_keycode_ + column;
    return at < keysyms_.size() ? keysyms_[at] : 0;
}

void XcbKeyboardMapping::assign(xcb_keycode_t keycode, const std::vector<Keysym>& keysyms) {
    if (keycode < first_) return;
    const std::size_t at = static_cast<std::size_t>(keycode - first_) * per_keycode_;
    // A keycode past the end of the copy is ignored, so the list never grows.
    if (at + per_keycode_ > keysyms_.size()) return;
    std::copy_n(keysyms.begin(), std::min<std::size_t>(keysyms.size(), per_keycode_), keysyms_.begin() + at);
}

std::vector<xcb_keycode_t> XcbKeyboardMapping::unused_keycodes() const {
    std::vector<xcb_keycode_t> unused;
    if (per_keycode_ == 0) return unused;
    for (std::size_t at = 0; at < keysyms_.size(); at += per_keycode_) {
        const auto begin = keysyms_.begin() + static_cast<std::ptrdiff_t>(at);
        if (std::all_of(begin, begin + per_keycode_, [](Keysym keysym) { return keysym == 0; })) {
            unused.push_back(static_cast<xcb_keycode_t>(first_ + at / per_keycode_));
        }
    }
    return unused;
}

}  // namespace lumaris::platform
