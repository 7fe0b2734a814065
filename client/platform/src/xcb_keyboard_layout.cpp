#include "xcb_keyboard_layout.hpp"

#include <xkbcommon/xkbcommon.h>

#include <bitset>

#include "mac_key_positions.hpp"

namespace lumaris::platform {
namespace {

constexpr std::uint32_t kPlainState = 0;
constexpr std::uint32_t kShiftState = 2;

// The keysym that a press of the key types in the group, read as the core protocol reads its
// mapping: a group the key lacks falls back to the first, and a key with a single symbol types
// it with Shift too, upper-cased.
Keysym typed_keysym(const XcbKeyboardMapping& mapping, xcb_keycode_t keycode, std::uint8_t group, bool shifted) {
    auto column = static_cast<std::uint8_t>(2 * group);
    if (mapping.keysym(keycode, column) == 0 && mapping.keysym(keycode, column + 1) == 0) column = 0;
    const Keysym plain = mapping.keysym(keycode, column);
    if (!shifted) return plain;
    const Keysym upper = mapping.keysym(keycode, column + 1);
    return upper != 0 ? upper : xkb_keysym_to_upper(plain);
}

std::u16string utf16_of(char32_t character) {
    if (character < 0x10000) return std::u16string(1, static_cast<char16_t>(character));
    const char32_t offset = character - 0x10000;
    return {static_cast<char16_t>(0xD800 + (offset >> 10)), static_cast<char16_t>(0xDC00 + (offset & 0x3FF))};
}

}  // namespace

std::uint8_t keyboard_group(std::uint16_t core_state) {
    return static_cast<std::uint8_t>((core_state >> 13) & 0x3);
}

std::optional<KeyboardLayout> keyboard_layout_of(const XcbKeyboardMapping& mapping, std::uint8_t group) {
    if (group > 1) return std::nullopt;
    KeyboardLayout layout;
    std::bitset<26> letters;
    for (std::uint16_t key_code = 0; key_code < KeyboardLayout::kKeyCodes; ++key_code) {
        const auto keycode = x_keycode_for_mac_key(key_code);
        if (!keycode) continue;
        for (const auto state : {kPlainState, kShiftState}) {
            // Dead keys give no character.
            const char32_t typed = xkb_keysym_to_utf32(typed_keysym(mapping, *keycode, group, state == kShiftState));
            if (typed == 0) continue;
            layout.set(key_code, state, utf16_of(typed));
            if (state == kPlainState && typed >= U'a' && typed <= U'z') letters.set(typed - U'a');
        }
    }
    if (!letters.all()) return std::nullopt;
    return layout;
}

}  // namespace lumaris::platform
