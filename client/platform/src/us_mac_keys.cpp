/*
 * Holds a constant table, sorted by key code, that pairs keys with their characters, and hands it
 * out as a view. The codes have gaps, so a position is not a key code: the entry after 0x09 is
 * 0x0B. Keypad keys give the same character with and without Shift.
 */
#include "us_mac_keys.hpp"

#include <array>

namespace lumaris::platform {
namespace {

// clang-format off
constexpr std::array kUsMacKeys = {
    MacKey{0x00, u'a', u'A'}, MacKey{0x01, u's', u'S'}, MacKey{0x02, u'd', u'D'}, MacKey{0x03, u'f', u'F'},
    MacKey{0x04, u'h', u'H'}, MacKey{0x05, u'g', u'G'}, MacKey{0x06, u'z', u'Z'}, MacKey{0x07, u'x', u'X'},
    MacKey{0x08, u'c', u'C'}, MacKey{0x09, u'v', u'V'}, MacKey{0x0B, u'b', u'B'}, MacKey{0x0C, u'q', u'Q'},
    MacKey{0x0D, u'w', u'W'}, MacKey{0x0E, u'e', u'E'}, MacKey{0x0F, u'r', u'R'}, MacKey{0x10, u'y', u'Y'},
    MacKey{0x11, u't', u'T'}, MacKey{0x12, u'1', u'!'}, MacKey{0x13, u'2', u'@'}, MacKey{0x14, u'3', u'#'},
    MacKey{0x15, u'4', u'$'}, MacKey{0x16, u'6', u'^'}, MacKey{0x17, u'5', u'%'}, MacKey{0x18, u'=', u'+'},
    MacKey{0x19, u'9', u'('}, MacKey{0x1A, u'7', u'&'}, MacKey{0x1B, u'-', u'_'}, MacKey{0x1C, u'8', u'*'},
    MacKey{0x1D, u'0', u')'}, MacKey{0x1E, u']', u'}'}, MacKey{0x1F, u'o', u'O'}, MacKey{0x20, u'u', u'U'},
    MacKey{0x21, u'[', u'{'}, MacKey{0x22, u'i', u'I'}, MacKey{0x23, u'p', u'P'}, MacKey{0x24, u'\r', u'\r'},
    MacKey{0x25, u'l', u'L'}, MacKey{0x26, u'j', u'J'}, MacKey{0x27, u'\'', u'"'}, MacKey{0x28, u'k', u'K'},
    MacKey{0x29, u';', u':'}, MacKey{0x2A, u'\\', u'|'}, MacKey{0x2B, u',', u'<'}, MacKey{0x2C, u'/', u'?'},
    MacKey{0x2D, u'n', u'N'}, MacKey{0x2E, u'm', u'M'}, MacKey{0x2F, u'.', u'>'}, MacKey{0x30, u'\t', u'\t'},
    MacKey{0x31, u' ', u' '}, MacKey{0x32, u'`', u'~'},
    // the keypad
    MacKey{0x41, u'.', u'.'}, MacKey{0x43, u'*', u'*'}, MacKey{0x45, u'+', u'+'}, MacKey{0x4B, u'/', u'/'},
    MacKey{0x4C, u'\x03', u'\x03'}, MacKey{0x4E, u'-', u'-'}, MacKey{0x51, u'=', u'='}, MacKey{0x52, u'0', u'0'},
    MacKey{0x53, u'1', u'1'}, MacKey{0x54, u'2', u'2'}, MacKey{0x55, u'3', u'3'}, MacKey{0x56, u'4', u'4'},
    MacKey{0x57, u'5', u'5'}, MacKey{0x58, u'6', u'6'}, MacKey{0x59, u'7', u'7'}, MacKey{0x5B, u'8', u'8'},
    MacKey{0x5C, u'9', u'9'},
};
// clang-format on

}  // namespace

// The view points at static storage and stays valid for the whole run. Some characters occur
// twice, such as '1' at 0x12 and at 0x53 on the keypad; a search from the front meets the main key
// first, as the keypad's entries come last.
std::span<const MacKey> us_mac_keys() {
    return kUsMacKeys;
}

}  // namespace lumaris::platform
