#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace lumaris::platform {

// What each key types in each modifier state. The states are those of the layout translation:
// 0 none, 2 Shift, 8 Option, 10 Shift and Option.
class KeyboardLayout {
public:
    static constexpr std::uint16_t kKeyCodes = 128;
    static constexpr std::array<std::uint32_t, 4> kModifierStates = {0, 2, 8, 10};

    // The US layout of this platform's keyboard (the keys of us_mac_keys); Option types nothing.
    static KeyboardLayout us();

    // The units a key-down of the key types in the state, without dead keys; empty when it
    // types nothing or the state is not one of kModifierStates.
    std::u16string translate(std::uint16_t key_code, std::uint32_t modifier_state) const;
    void set(std::uint16_t key_code, std::uint32_t modifier_state, std::u16string units);

private:
    static std::size_t slot(std::uint16_t key_code, std::uint32_t modifier_state);

    std::array<std::u16string, kKeyCodes * kModifierStates.size()> units_;
};

}  // namespace lumaris::platform
