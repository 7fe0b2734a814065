/*
 * Builds parse errors and turns them into text. All details share one string view and two numbers,
 * whose meaning depends on the kind. The factories decide which detail goes in which slot and
 * message() reads them back in the same order, so a change to one needs the matching change in the
 * other.
 */
#include "gamestream_control_messages/control_message_error.hpp"

#include <fmt/format.h>

namespace lumaris::service {

// Sets all three detail slots at once. Slots a kind does not use stay empty or zero, which matters
// because equality compares every slot, used or not.
GameStreamControlMessageError GameStreamControlMessageError::with(Kind kind, std::string_view text, std::size_t first,
                                                                  std::size_t second) {
    GameStreamControlMessageError error(kind);
    error.text_ = text;
    error.first_ = first;
    error.second_ = second;
    return error;
}

// Expected goes first and actual second, the order message() prints: 13 and 12 for a V1 quality
// request read "quality-v1 packet has invalid length: expected 13, got 12".
GameStreamControlMessageError GameStreamControlMessageError::invalid_length(std::string_view message_name,
                                                                            std::size_t expected, std::size_t actual) {
    return with(Kind::InvalidLength, message_name, expected, actual);
}

// The byte is widened to std::size_t on its way into the slot, so it formats as a number and not
// as a character.
GameStreamControlMessageError GameStreamControlMessageError::unknown_message_type(std::uint8_t type) {
    return with(Kind::UnknownMessageType, {}, type);
}

GameStreamControlMessageError GameStreamControlMessageError::unknown_input_type(std::uint8_t subtype) {
    return with(Kind::UnknownInputType, {}, subtype);
}

GameStreamControlMessageError GameStreamControlMessageError::unknown_gamepad_subtype(std::uint8_t kind) {
    return with(Kind::UnknownGamepadSubtype, {}, kind);
}

GameStreamControlMessageError GameStreamControlMessageError::invalid_boolean(std::string_view field_name,
                                                                             std::uint8_t value) {
    return with(Kind::InvalidBoolean, field_name, value);
}

GameStreamControlMessageError GameStreamControlMessageError::invalid_text_length(std::size_t length) {
    return with(Kind::InvalidTextLength, {}, length);
}

// State takes the first slot and mask the second, so state 8 with mask 1 prints as (0x08/0x01).
GameStreamControlMessageError GameStreamControlMessageError::unsupported_lock_key_bits(std::uint8_t state,
                                                                                       std::uint8_t mask) {
    return with(Kind::UnsupportedLockKeyBits, {}, state, mask);
}

// The reason becomes the tail of the message, so it is worded as a fragment without a closing
// stop.
GameStreamControlMessageError GameStreamControlMessageError::invalid_quality_request(std::string_view reason) {
    return with(Kind::InvalidQualityRequest, reason);
}

std::string GameStreamControlMessageError::message() const {
    switch (kind_) {
        case Kind::InvalidLength:
            return fmt::format("{} has invalid length: expected {}, got {}", text_, first_, second_);
        case Kind::UnknownMessageType:
            // The width of 4 counts the 0x prefix, so type 9 prints as 0x09.
            return fmt::format("unknown GameStream control message type {:#04x}", first_);
        case Kind::UnknownInputType:
            return fmt::format("unknown GameStream input type {:#04x}", first_);
        case Kind::UnknownGamepadSubtype:
            return fmt::format("unknown GameStream gamepad subtype {:#04x}", first_);
        case Kind::InvalidBoolean:
            return fmt::format("{} has invalid boolean value {}", text_, first_);
        case Kind::InvalidTextLength:
            return fmt::format("text input has invalid byte length {}", first_);
        case Kind::InvalidUtf8:
            return "text input is not valid UTF-8";
        case Kind::UnsupportedLockKeyBits:
            return fmt::format("lock-key state/mask contains unsupported bits ({:#04x}/{:#04x})", first_, second_);
        case Kind::NonFiniteAxis:
            return "gamepad axis value must be finite";
        case Kind::AxisOutOfRange:
            return "gamepad axis value must be between -1 and 1";
        case Kind::InvalidQualityRequest:
            return fmt::format("invalid quality request: {}", text_);
        case Kind::NonPositiveDisplayResolution:
            return "display resolution must be positive";
    }
    // Each listed kind returns above; this covers a value outside the enumerators. A new kind
    // needs its own case, or its message is empty.
    return {};
}

}  // namespace lumaris::service
