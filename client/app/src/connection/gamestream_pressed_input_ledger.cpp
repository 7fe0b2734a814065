/*
 * Tracks which keys and buttons are held, so that they can be taken away as a snapshot and put
 * back later without undoing newer input. Presses and releases both get a number from one rising
 * counter; `changes_` keeps the latest number per control, while `pressed_` holds only what is
 * down. Taking a snapshot empties `pressed_` but leaves `changes_`, which a later restore compares
 * with.
 */
#include "connection/gamestream_pressed_input_ledger.hpp"

namespace lumaris::app {
namespace {

template <typename Control>
void restoreUnchanged(std::map<Control, std::int64_t>& pressed, const std::map<Control, std::int64_t>& changes,
                      const std::map<Control, std::int64_t>& snapshot) {
    for (const auto& [control, change] : snapshot) {
        const auto last = changes.find(control);
        // If key 65 is pressed as change 1, taken, then released as change 2, the numbers differ
        // and it stays up. Untouched, it returns with its old number and can be taken and restored
        // again.
        if (last != changes.end() && last->second == change) pressed[control] = change;
    }
}

}  // namespace

GsHeldInput GameStreamPressedInputSnapshot::held() const {
    GsHeldInput held;
    for (const auto& entry : gamepadButtons) held.gamepadButtons.push_back(entry.first);
    for (const auto& entry : mouseButtons) held.mouseButtons.push_back(entry.first);
    for (const auto& entry : keys) held.keyCodes.push_back(entry.first);
    return held;
}

template <typename Control>
void GameStreamPressedInputLedger::record(std::map<Control, std::int64_t>& pressed,
                                          std::map<Control, std::int64_t>& changes, const Control& control,
                                          bool isPressed) {
    const std::int64_t change = ++changeCounter_;
    changes[control] = change;
    if (isPressed) {
        pressed[control] = change;
    } else {
        pressed.erase(control);
    }
}

void GameStreamPressedInputLedger::recordKey(int keyCode, bool pressed) {
    record(pressed_.keys, changes_.keys, keyCode, pressed);
}

void GameStreamPressedInputLedger::recordMouseButton(int button, bool pressed) {
    record(pressed_.mouseButtons, changes_.mouseButtons, button, pressed);
}

void GameStreamPressedInputLedger::recordGamepadButton(int gamepadId, int button, bool pressed) {
    record(pressed_.gamepadButtons, changes_.gamepadButtons, std::pair(gamepadId, button), pressed);
}

void GameStreamPressedInputLedger::recordGamepadDisconnected(int gamepadId) {
    std::vector<std::pair<int, int>> buttons;
    // Walks `changes_`, not `pressed_`: after a take the buttons are gone from `pressed_`, yet
    // they need a newer change so that a restore does not press them again.
    for (const auto& entry : changes_.gamepadButtons) {
        if (entry.first.first == gamepadId) buttons.push_back(entry.first);
    }
    for (const auto& button : buttons) record(pressed_.gamepadButtons, changes_.gamepadButtons, button, false);
}

GameStreamPressedInputSnapshot GameStreamPressedInputLedger::take() {
    return std::exchange(pressed_, {});
}

void GameStreamPressedInputLedger::restoreIfUnchanged(const GameStreamPressedInputSnapshot& snapshot) {
    restoreUnchanged(pressed_.keys, changes_.keys, snapshot.keys);
    restoreUnchanged(pressed_.mouseButtons, changes_.mouseButtons, snapshot.mouseButtons);
    restoreUnchanged(pressed_.gamepadButtons, changes_.gamepadButtons, snapshot.gamepadButtons);
}

void GameStreamPressedInputLedger::clear() {
    pressed_ = {};
    // With no changes left, older snapshots restore nothing. The counter is not reset, so their
    // numbers cannot match later input either.
    changes_ = {};
}

}  // namespace lumaris::app
