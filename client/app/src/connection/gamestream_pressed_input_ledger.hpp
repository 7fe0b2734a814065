#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "gamestream/gamestream_session_media.hpp"

namespace lumaris::app {

// The controls held down at one moment, each with the change that pressed it.
struct GameStreamPressedInputSnapshot {
    std::map<int, std::int64_t> keys;
    std::map<int, std::int64_t> mouseButtons;
    std::map<std::pair<int, int>, std::int64_t> gamepadButtons;

    // Keys and mouse buttons ascending, gamepad buttons by gamepad id, then button.
    GsHeldInput held() const;
    bool empty() const { return keys.empty() && mouseButtons.empty() && gamepadButtons.empty(); }
};

// The keys, mouse buttons and gamepad buttons the viewer holds down on the host, so that it can
// release them all when focus is lost, the connection ends or the stream falls back. Every change
// is numbered, so that a failed release puts back only what nobody changed meanwhile. UI loop.
class GameStreamPressedInputLedger {
public:
    void recordKey(int keyCode, bool pressed);
    void recordMouseButton(int button, bool pressed);
    void recordGamepadButton(int gamepadId, int button, bool pressed);
    // Every button ever seen of that gamepad is released.
    void recordGamepadDisconnected(int gamepadId);

    // What is held now; the ledger then holds nothing.
    GameStreamPressedInputSnapshot take();
    // Puts back every entry whose control has not changed since the snapshot.
    void restoreIfUnchanged(const GameStreamPressedInputSnapshot& snapshot);
    void clear();

    GameStreamPressedInputSnapshot pressed() const { return pressed_; }

private:
    template <typename Control>
    void record(std::map<Control, std::int64_t>& pressed, std::map<Control, std::int64_t>& changes,
                const Control& control, bool isPressed);

    std::int64_t changeCounter_ = 0;
    GameStreamPressedInputSnapshot pressed_;
    GameStreamPressedInputSnapshot changes_;
};

}  // namespace lumaris::app
