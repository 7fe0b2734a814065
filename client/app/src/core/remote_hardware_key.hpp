#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace lumaris::app {

// The logical key ids of the Korean input-mode keys, as the viewer's key events carry them.
inline constexpr std::uint64_t kLogicalHangulMode = 0x100000711;
inline constexpr std::uint64_t kLogicalHanjaMode = 0x100000712;

// A key as the remote machine receives it: a keyboard set-1 scan code (extended keys carry the
// 0xE0 prefix in bits 8 to 15, so Right Ctrl is 0xE01D) and a Windows virtual-key code.
struct RemoteHardwareKey {
    int scanCode = 0;
    int virtualKey = 0;

    bool operator==(const RemoteHardwareKey&) const = default;
};

// One key event of a tap.
struct RemoteKeyEvent {
    int scanCode = 0;
    int virtualKey = 0;
    bool pressed = false;

    bool operator==(const RemoteKeyEvent&) const = default;
};

enum class RemoteEditingKey { Backspace, Enter };

// The eight modifier keys by their USB HID usage (page 7, as 0x700E0); none for any other key.
std::optional<RemoteHardwareKey> canonicalDesktopModifierKey(std::uint64_t physicalUsage);

// The Korean IME keys of a macOS keyboard: the Hangul toggle or the Hanja key, recognised by the
// UI toolkit's logical key id, the physical key's HID usage or the raw macOS key code (none when
// the event does not come from macOS).
std::optional<RemoteHardwareKey> macOsRemoteImeKey(std::uint64_t logicalKey, std::optional<int> macKeyCode,
                                                   std::uint64_t physicalUsage);

// The US-layout key of an Android key code; none for codes without one.
std::optional<RemoteHardwareKey> androidKeyCodeToWindows(int androidKeyCode);

// The press and then the release of an editing key.
std::array<RemoteKeyEvent, 2> remoteKeyTap(RemoteEditingKey key);

}  // namespace lumaris::app
