#pragma once

#include <cstdint>

namespace lumaris::app {

// The PC/AT set-1 scan code of a key by its USB HID usage on the keyboard page (given alone or as
// 0x7xxxx); extended keys carry 0xE0 in the high byte. 0 for keys without an entry.
int usbHidToWindowsScanCode(std::uint64_t usage);

// Keys that Windows reports as extended, so that their scan code needs the 0xE0 prefix.
bool isWindowsExtendedKey(std::uint64_t usage);

}  // namespace lumaris::app
