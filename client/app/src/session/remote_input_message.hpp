#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace lumaris::app {

// Input-channel messages keep their keys in the order the host's parser reads them, `type` first.
using InputMessage = nlohmann::ordered_json;

// The two input data channels the host creates: ordered and reliable, or unordered without
// retransmission.
enum class InputChannelKind { Reliable, Realtime };

struct RemoteKeyModifiers {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool meta = false;

    bool operator==(const RemoteKeyModifiers&) const = default;
};

// A remote pixel with the frame size it belongs to (none while the frame size is unknown).
struct RemotePointerPosition {
    int x = 0;
    int y = 0;
    std::optional<int> screenWidth;
    std::optional<int> screenHeight;
};

// One gamepad event in the system's numbering: "connected" and "disconnected" carry nothing
// more, "button" a button (0 to 14) and pressed, "axis" an axis (0 to 5) and its value.
struct GamepadEvent {
    int gamepadId = 0;
    std::string eventType;
    std::optional<int> button;
    std::optional<bool> pressed;
    std::optional<int> axis;
    std::optional<double> value;

    bool operator==(const GamepadEvent&) const = default;
};

InputMessage mouseMoveMessage(const RemotePointerPosition& position);
InputMessage mouseRelativeMessage(int dx, int dy);
InputMessage mouseButtonMessage(int button, bool pressed, const std::optional<RemotePointerPosition>& position);
InputMessage scrollMessage(int deltaX, int deltaY);
// A translated key carries its logical key and modifier state; a raw key (no modifiers) carries
// `keyCode` 0 and `modifiers` as the integer 0.
InputMessage keyMessage(std::uint64_t keyCode, int scanCode, int vkCode, bool pressed,
                        const std::optional<RemoteKeyModifiers>& modifiers);
InputMessage textMessage(const std::string& text);
// The axis travels as the text of its number.
InputMessage gamepadMessage(const GamepadEvent& event);

// Pointer motion and gamepad axes go unordered; everything else in order.
InputChannelKind inputChannelFor(const InputMessage& message);
// Pointer motion is coalesced to its latest position.
bool isCoalescedMotion(const InputMessage& message);

}  // namespace lumaris::app
