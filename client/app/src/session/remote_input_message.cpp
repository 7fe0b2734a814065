/*
 * Builds the JSON objects for pointer, scroll, key, text and gamepad input, and picks the data
 * channel for a finished message. The builders keep no state between calls. The channel choice
 * reads back the `type`, `action` and `eventType` texts that the builders wrote, so changing one
 * of those texts here also means changing the comparisons at the end.
 */
#include "session/remote_input_message.hpp"

namespace lumaris::app {
namespace {

// An unknown size becomes JSON null, so the key is still present in the message.
nlohmann::ordered_json orNull(const std::optional<int>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Appends after the keys already present; the ordered JSON type keeps insertion order, so callers
// must write `type` and `action` first.
void addPosition(InputMessage& message, const RemotePointerPosition& position) {
    message["x"] = position.x;
    message["y"] = position.y;
    message["screenWidth"] = orNull(position.screenWidth);
    message["screenHeight"] = orNull(position.screenHeight);
}

// A missing key or a value that is not text gives an empty string, which matches none of the names
// compared below.
std::string textOf(const InputMessage& message, const char* key) {
    const auto found = message.find(key);
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

InputMessage mouseMoveMessage(const RemotePointerPosition& position) {
    InputMessage message{{"type", "mouse"}, {"action", "move"}};
    addPosition(message, position);
    return message;
}

// Here `x` and `y` hold a displacement, so no screen size goes with them.
InputMessage mouseRelativeMessage(int dx, int dy) {
    return InputMessage{{"type", "mouse"}, {"action", "move_relative"}, {"x", dx}, {"y", dy}};
}

InputMessage mouseButtonMessage(int button, bool pressed, const std::optional<RemotePointerPosition>& position) {
    InputMessage message{{"type", "mouse"}, {"action", pressed ? "down" : "up"}, {"button", button}};
    // Without a position the four position keys are left out altogether, unlike an unknown screen
    // size, which is sent as null.
    if (position) addPosition(message, *position);
    return message;
}

InputMessage scrollMessage(int deltaX, int deltaY) {
    return InputMessage{{"type", "scroll"}, {"deltaX", deltaX}, {"deltaY", deltaY}};
}

InputMessage keyMessage(std::uint64_t keyCode, int scanCode, int vkCode, bool pressed,
                        const std::optional<RemoteKeyModifiers>& modifiers) {
    InputMessage message{{"type", "key"},
                         {"keyCode", modifiers ? keyCode : 0},
                         {"scanCode", scanCode},
                         {"vkCode", vkCode},
                         {"pressed", pressed}};
    if (modifiers) {
        message["modifiers"] = InputMessage{
            {"ctrl", modifiers->ctrl}, {"alt", modifiers->alt}, {"shift", modifiers->shift}, {"meta", modifiers->meta}};
    } else {
        message["modifiers"] = 0;
    }
    return message;
}

InputMessage textMessage(const std::string& text) {
    return InputMessage{{"type", "text"}, {"text", text}};
}

InputMessage gamepadMessage(const GamepadEvent& event) {
    InputMessage message{{"type", "gamepad"}, {"gamepadId", event.gamepadId}, {"eventType", event.eventType}};
    // Only the fields that are set get a key, so a "connected" event ends after `eventType`.
    if (event.button) message["button"] = *event.button;
    if (event.pressed) message["pressed"] = *event.pressed;
    // Axis 3 is sent as the text "3", while button 3 stays the number 3.
    if (event.axis) message["axis"] = std::to_string(*event.axis);
    if (event.value) message["value"] = *event.value;
    return message;
}

bool isCoalescedMotion(const InputMessage& message) {
    const std::string action = textOf(message, "action");
    return textOf(message, "type") == "mouse" && (action == "move" || action == "move_relative");
}

InputChannelKind inputChannelFor(const InputMessage& message) {
    // Button events stay on the reliable channel: a lost release would leave the button held,
    // whereas a lost axis value is replaced by the next one.
    const bool axis = textOf(message, "type") == "gamepad" && textOf(message, "eventType") == "axis";
    return isCoalescedMotion(message) || axis ? InputChannelKind::Realtime : InputChannelKind::Reliable;
}

}  // namespace lumaris::app
