#include "mac_key_positions.hpp"

#include <algorithm>
#include <array>

namespace lumaris::platform {
namespace {

struct MacKeyPosition {
    std::uint16_t key_code;
    std::uint8_t evdev_code;
};

// X numbers each evdev key code 8 higher.
constexpr xcb_keycode_t kEvdevOffset = 8;

// By macOS key code; the names are those of the positions on a US keyboard.
// clang-format off
constexpr std::array kMacKeyPositions = {
    MacKeyPosition{0x00, 30},  MacKeyPosition{0x01, 31},  MacKeyPosition{0x02, 32},  // A S D
    MacKeyPosition{0x03, 33},  MacKeyPosition{0x04, 35},  MacKeyPosition{0x05, 34},  // F H G
    MacKeyPosition{0x06, 44},  MacKeyPosition{0x07, 45},  MacKeyPosition{0x08, 46},  // Z X C
    MacKeyPosition{0x09, 47},  MacKeyPosition{0x0A, 86},                             // V, the ISO key beside left Shift
    MacKeyPosition{0x0B, 48},  MacKeyPosition{0x0C, 16},                             // B Q
    MacKeyPosition{0x0D, 17},  MacKeyPosition{0x0E, 18},  MacKeyPosition{0x0F, 19},  // W E R
    MacKeyPosition{0x10, 21},  MacKeyPosition{0x11, 20},  MacKeyPosition{0x12, 2},   // Y T 1
    MacKeyPosition{0x13, 3},   MacKeyPosition{0x14, 4},   MacKeyPosition{0x15, 5},   // 2 3 4
    MacKeyPosition{0x16, 7},   MacKeyPosition{0x17, 6},   MacKeyPosition{0x18, 13},  // 6 5 =
    MacKeyPosition{0x19, 10},  MacKeyPosition{0x1A, 8},   MacKeyPosition{0x1B, 12},  // 9 7 -
    MacKeyPosition{0x1C, 9},   MacKeyPosition{0x1D, 11},  MacKeyPosition{0x1E, 27},  // 8 0 ]
    MacKeyPosition{0x1F, 24},  MacKeyPosition{0x20, 22},  MacKeyPosition{0x21, 26},  // O U [
    MacKeyPosition{0x22, 23},  MacKeyPosition{0x23, 25},  MacKeyPosition{0x24, 28},  // I P Return
    MacKeyPosition{0x25, 38},  MacKeyPosition{0x26, 36},  MacKeyPosition{0x27, 40},  // L J '
    MacKeyPosition{0x28, 37},  MacKeyPosition{0x29, 39},  MacKeyPosition{0x2A, 43},  // K ; backslash
    MacKeyPosition{0x2B, 51},  MacKeyPosition{0x2C, 53},  MacKeyPosition{0x2D, 49},  // , / N
    MacKeyPosition{0x2E, 50},  MacKeyPosition{0x2F, 52},  MacKeyPosition{0x30, 15},  // M . Tab
    MacKeyPosition{0x31, 57},  MacKeyPosition{0x32, 41},  MacKeyPosition{0x33, 14},  // Space ` Backspace
    MacKeyPosition{0x35, 1},                                                         // Escape
    MacKeyPosition{0x37, 125},                                                       // Command as left Super
    MacKeyPosition{0x38, 42},  MacKeyPosition{0x39, 58},  MacKeyPosition{0x3A, 56},  // Shift, Caps Lock, Option as Alt
    MacKeyPosition{0x3B, 29},  MacKeyPosition{0x3C, 54},  MacKeyPosition{0x3D, 100}, // Control, right Shift, right Option
    MacKeyPosition{0x3E, 97},                                                        // right Control
    MacKeyPosition{0x41, 83},  MacKeyPosition{0x43, 55},  MacKeyPosition{0x45, 78},  // keypad . * +
    MacKeyPosition{0x47, 69},                                                        // keypad Clear as Num Lock
    MacKeyPosition{0x4B, 98},  MacKeyPosition{0x4C, 96},  MacKeyPosition{0x4E, 74},  // keypad / Enter -
    MacKeyPosition{0x51, 117}, MacKeyPosition{0x52, 82},  MacKeyPosition{0x53, 79},  // keypad = 0 1
    MacKeyPosition{0x54, 80},  MacKeyPosition{0x55, 81},  MacKeyPosition{0x56, 75},  // keypad 2 3 4
    MacKeyPosition{0x57, 76},  MacKeyPosition{0x58, 77},  MacKeyPosition{0x59, 71},  // keypad 5 6 7
    MacKeyPosition{0x5B, 72},  MacKeyPosition{0x5C, 73},                             // keypad 8 9
    MacKeyPosition{0x60, 63},  MacKeyPosition{0x61, 64},  MacKeyPosition{0x62, 65},  // F5 F6 F7
    MacKeyPosition{0x63, 61},  MacKeyPosition{0x64, 66},  MacKeyPosition{0x65, 67},  // F3 F8 F9
    MacKeyPosition{0x67, 87},  MacKeyPosition{0x6D, 68},  MacKeyPosition{0x6F, 88},  // F11 F10 F12
    // F13 and F14 sit where a PC keyboard has Print Screen and Scroll Lock; the contextual-menu
    // key is the PC's Application key.
    MacKeyPosition{0x69, 99},  MacKeyPosition{0x6B, 70},  MacKeyPosition{0x6E, 127}, // F13 F14 Menu
    MacKeyPosition{0x72, 110}, MacKeyPosition{0x73, 102}, MacKeyPosition{0x74, 104}, // Help as Insert, Home, Page Up
    MacKeyPosition{0x75, 111}, MacKeyPosition{0x76, 62},  MacKeyPosition{0x77, 107}, // forward Delete, F4, End
    MacKeyPosition{0x78, 60},  MacKeyPosition{0x79, 109}, MacKeyPosition{0x7A, 59},  // F2 Page Down F1
    MacKeyPosition{0x7B, 105}, MacKeyPosition{0x7C, 106}, MacKeyPosition{0x7D, 108}, // Left Right Down
    MacKeyPosition{0x7E, 103},                                                       // Up
};
// clang-format on

}  // namespace

std::optional<xcb_keycode_t> x_keycode_for_mac_key(std::uint16_t key_code) {
    const auto it = std::ranges::find(kMacKeyPositions, key_code, &MacKeyPosition::key_code);
    if (it == kMacKeyPositions.end()) return std::nullopt;
    return static_cast<xcb_keycode_t>(it->evdev_code + kEvdevOffset);
}

}  // namespace lumaris::platform
