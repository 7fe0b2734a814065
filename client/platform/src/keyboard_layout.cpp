#include "keyboard_layout.hpp"

#include <algorithm>

#include "us_mac_keys.hpp"

namespace lumaris::platform {
namespace {

constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

}  // namespace

KeyboardLayout KeyboardLayout::us() {
    KeyboardLayout layout;
    for (const auto& key : us_mac_keys()) {
        if (key.plain != 0) layout.set(key.key_code, 0, std::u16string(1, key.plain));
        if (key.shifted != 0) layout.set(key.key_code, 2, std::u16string(1, key.shifted));
    }
    return layout;
}

std::size_t KeyboardLayout::slot(std::uint16_t key_code, std::uint32_t modifier_state) {
    const auto state = std::ranges::find(kModifierStates, modifier_state);
    if (key_code >= kKeyCodes || state == kModifierStates.end()) return kNoSlot;
    return static_cast<std::size_t>(state - kModifierStates.begin()) * kKeyCodes + key_code;
}

std::u16string KeyboardLayout::translate(std::uint16_t key_code, std::uint32_t modifier_state) const {
    const auto index = slot(key_code, modifier_state);
    return index == kNoSlot ? std::u16string() : units_[index];
}

void KeyboardLayout::set(std::uint16_t key_code, std::uint32_t modifier_state, std::u16string units) {
    const auto index = slot(key_code, modifier_state);
    if (index != kNoSlot) units_[index] = std::move(units);
}

}  // namespace lumaris::platform
