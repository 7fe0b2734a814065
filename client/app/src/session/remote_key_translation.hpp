#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/remote_hardware_key.hpp"
#include "session/remote_input_message.hpp"

namespace lumaris::app {

// One key event of the UI toolkit, reduced to what the remote keyboard needs. `logicalKey` is the
// toolkit's key id (sent as `keyCode`), `physicalUsage` the USB HID usage of the key that was
// hit (0x7xxxx, 0 when unknown); the raw key data is there only on the platform that gives it.
struct RemoteKeyboardEvent {
    bool down = false;
    bool repeat = false;
    std::uint64_t logicalKey = 0;
    std::uint64_t physicalUsage = 0;
    std::optional<int> macKeyCode;
    std::optional<RemoteHardwareKey> windowsKey;
    RemoteKeyModifiers modifiers;
};

// The IME toggle's tap state: whether the toggle counts as held, and when the last tap went out.
struct RemoteImeTapState {
    bool held = false;
    std::optional<std::chrono::steady_clock::time_point> lastTap;
};

// What one key event sends: key events in order; `imeToggle` when they are the IME toggle tap
// of an input-source key.
struct RemoteKeyTranslation {
    std::vector<RemoteKeyEvent> deliveries;
    bool imeToggle = false;
};

// Translates a key event into the remote machine's scan codes and virtual keys: input-source and
// Korean keys become single taps, arrows a tap per key-down, modifiers their canonical codes.
// Updates the tap state; a key without a scan code sends nothing (and is logged).
RemoteKeyTranslation translateRemoteKey(const RemoteKeyboardEvent& event, RemoteImeTapState& ime,
                                        std::chrono::steady_clock::time_point now);

}  // namespace lumaris::app
