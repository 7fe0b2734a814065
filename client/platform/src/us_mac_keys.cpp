#include "us_mac_keys.hpp"

#include <algorithm>
#include <array>

namespace lumaris::platform {
namespace {

// clang-format off
constexpr std::array kUsMacKeys = {
    MacKey{0x00, 'a', u'a', u'A'}, MacKey{0x01, 's', u's', u'S'}, MacKey{0x02, 'd', u'd', u'D'},
    MacKey{0x03, 'f', u'f', u'F'}, MacKey{0x04, 'h', u'h', u'H'}, MacKey{0x05, 'g', u'g', u'G'},
    MacKey{0x06, 'z', u'z', u'Z'}, MacKey{0x07, 'x', u'x', u'X'}, MacKey{0x08, 'c', u'c', u'C'},
    MacKey{0x09, 'v', u'v', u'V'}, MacKey{0x0B, 'b', u'b', u'B'}, MacKey{0x0C, 'q', u'q', u'Q'},
    MacKey{0x0D, 'w', u'w', u'W'}, MacKey{0x0E, 'e', u'e', u'E'}, MacKey{0x0F, 'r', u'r', u'R'},
    MacKey{0x10, 'y', u'y', u'Y'}, MacKey{0x11, 't', u't', u'T'}, MacKey{0x12, '1', u'1', u'!'},
    MacKey{0x13, '2', u'2', u'@'}, MacKey{0x14, '3', u'3', u'#'}, MacKey{0x15, '4', u'4', u'$'},
    MacKey{0x16, '6', u'6', u'^'}, MacKey{0x17, '5', u'5', u'%'}, MacKey{0x18, '=', u'=', u'+'},
    MacKey{0x19, '9', u'9', u'('}, MacKey{0x1A, '7', u'7', u'&'}, MacKey{0x1B, '-', u'-', u'_'},
    MacKey{0x1C, '8', u'8', u'*'}, MacKey{0x1D, '0', u'0', u')'}, MacKey{0x1E, ']', u']', u'}'},
    MacKey{0x1F, 'o', u'o', u'O'}, MacKey{0x20, 'u', u'u', u'U'}, MacKey{0x21, '[', u'[', u'{'},
    MacKey{0x22, 'i', u'i', u'I'}, MacKey{0x23, 'p', u'p', u'P'}, MacKey{0x24, 0xff0d, u'\r', u'\r'},
    MacKey{0x25, 'l', u'l', u'L'}, MacKey{0x26, 'j', u'j', u'J'}, MacKey{0x27, '\'', u'\'', u'"'},
    MacKey{0x28, 'k', u'k', u'K'}, MacKey{0x29, ';', u';', u':'}, MacKey{0x2A, '\\', u'\\', u'|'},
    MacKey{0x2B, ',', u',', u'<'}, MacKey{0x2C, '/', u'/', u'?'}, MacKey{0x2D, 'n', u'n', u'N'},
    MacKey{0x2E, 'm', u'm', u'M'}, MacKey{0x2F, '.', u'.', u'>'}, MacKey{0x30, 0xff09, u'\t', u'\t'},
    MacKey{0x31, ' ', u' ', u' '}, MacKey{0x32, '`', u'`', u'~'}, MacKey{0x33, 0xff08, 0, 0},      // BackSpace
    MacKey{0x35, 0xff1b, 0, 0},    // Escape
    MacKey{0x37, 0xffeb, 0, 0},    // Command as Super_L
    MacKey{0x38, 0xffe1, 0, 0},    // Shift_L
    MacKey{0x39, 0xffe5, 0, 0},    // Caps_Lock
    MacKey{0x3A, 0xffe9, 0, 0},    // Option as Alt_L
    MacKey{0x3B, 0xffe3, 0, 0},    // Control_L
    MacKey{0x3C, 0xffe2, 0, 0},    // Shift_R
    MacKey{0x3D, 0xffea, 0, 0},    // Option as Alt_R
    MacKey{0x3E, 0xffe4, 0, 0},    // Control_R
    MacKey{0x41, 0xffae, u'.', u'.'}, MacKey{0x43, 0xffaa, u'*', u'*'}, MacKey{0x45, 0xffab, u'+', u'+'},
    MacKey{0x47, 0xff7f, 0, 0},    // keypad Clear as Num_Lock
    MacKey{0x4B, 0xffaf, u'/', u'/'}, MacKey{0x4C, 0xff8d, u'\x03', u'\x03'}, MacKey{0x4E, 0xffad, u'-', u'-'},
    MacKey{0x51, 0xffbd, u'=', u'='}, MacKey{0x52, 0xffb0, u'0', u'0'}, MacKey{0x53, 0xffb1, u'1', u'1'},
    MacKey{0x54, 0xffb2, u'2', u'2'}, MacKey{0x55, 0xffb3, u'3', u'3'}, MacKey{0x56, 0xffb4, u'4', u'4'},
    MacKey{0x57, 0xffb5, u'5', u'5'}, MacKey{0x58, 0xffb6, u'6', u'6'}, MacKey{0x59, 0xffb7, u'7', u'7'},
    MacKey{0x5B, 0xffb8, u'8', u'8'}, MacKey{0x5C, 0xffb9, u'9', u'9'},
    MacKey{0x60, 0xffc2, 0, 0},    // F5
    MacKey{0x61, 0xffc3, 0, 0},    // F6
    MacKey{0x62, 0xffc4, 0, 0},    // F7
    MacKey{0x63, 0xffc0, 0, 0},    // F3
    MacKey{0x64, 0xffc5, 0, 0},    // F8
    MacKey{0x65, 0xffc6, 0, 0},    // F9
    MacKey{0x67, 0xffc8, 0, 0},    // F11
    MacKey{0x69, 0xffca, 0, 0},    // F13
    MacKey{0x6D, 0xffc7, 0, 0},    // F10
    MacKey{0x6F, 0xffc9, 0, 0},    // F12
    MacKey{0x72, 0xff63, 0, 0},    // Help as Insert
    MacKey{0x73, 0xff50, 0, 0},    // Home
    MacKey{0x74, 0xff55, 0, 0},    // Page Up
    MacKey{0x75, 0xffff, 0, 0},    // forward Delete
    MacKey{0x76, 0xffc1, 0, 0},    // F4
    MacKey{0x77, 0xff57, 0, 0},    // End
    MacKey{0x78, 0xffbf, 0, 0},    // F2
    MacKey{0x79, 0xff56, 0, 0},    // Page Down
    MacKey{0x7A, 0xffbe, 0, 0},    // F1
    MacKey{0x7B, 0xff51, 0, 0},    // Left
    MacKey{0x7C, 0xff53, 0, 0},    // Right
    MacKey{0x7D, 0xff54, 0, 0},    // Down
    MacKey{0x7E, 0xff52, 0, 0},    // Up
};
// clang-format on

}  // namespace

std::span<const MacKey> us_mac_keys() {
    return kUsMacKeys;
}

std::optional<MacKey> find_us_mac_key(std::uint16_t key_code) {
    const auto it = std::ranges::find(kUsMacKeys, key_code, &MacKey::key_code);
    if (it == kUsMacKeys.end()) return std::nullopt;
    return *it;
}

}  // namespace lumaris::platform
