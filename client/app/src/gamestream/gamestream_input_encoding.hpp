#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <expected>
#include <optional>

#include "gamestream/gamestream_error.hpp"

namespace lumaris::app {

// The input subtypes of a control input message, in wire-code order (1..10, then 16).
enum class GsInputType {
    MouseMove,
    MouseButton,
    MouseScroll,
    KeyDown,
    KeyUp,
    MouseAbsolute,
    Text,
    MouseScroll2D,
    LockKeys,
    MouseButtonAt,
    GamepadState,
};

std::uint8_t wireCode(GsInputType type);

// An input event's named fields: "dx", "dy", "button", "pressed", "scroll", "keyCode",
// "modifiers", "x", "y", "text", "states", "mask", "gamepadId", "eventType", "axis", "value".
using GsInputFields = QVariantMap;

inline constexpr qsizetype kMaxGameStreamInputTextBytes = 4096;

// The wire code and payload, little-endian, as they follow a message's sequence number: numbers
// truncated toward zero and clamped to their field, codes cut to their low bits. Nothing for an
// input that is not sent (an empty text, an unknown gamepad event); an argument error for a
// missing or mistyped field.
std::expected<std::optional<QByteArray>, GameStreamError> encodeGameStreamInput(GsInputType type,
                                                                                const GsInputFields& fields);

// Every input but pointer moves, absolute positions and gamepad axes must arrive.
bool gameStreamInputRequiresReliability(GsInputType type, const std::optional<QString>& eventType);

// The key, mouse button or gamepad button whose newest state supersedes older ones: "key:<code>",
// "mouse:<button>" or "gamepad:<id>:<button>"; nothing for other inputs.
std::optional<QString> gameStreamReliableInputTarget(GsInputType type, const GsInputFields& fields);

// The UTF-8 of a text input: at most 4096 bytes, cut back to the last whole character.
QByteArray gameStreamInputTextBytes(const QString& text);

}  // namespace lumaris::app
