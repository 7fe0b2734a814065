/*
 * Describes one parse failure as a small copyable value: a kind, a text view and two numbers.
 * Kinds with details have a named factory, while those without go through of(). Callers can branch
 * on kind() or compare whole errors, and message() composes the text on request, so creating an
 * error formats nothing.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumaris::service {

// Why a control plaintext does not parse. Names, fields and reasons are static texts.
class GameStreamControlMessageError {
public:
    // The kind decides how the shared slots below are read. A new enumerator needs a case in
    // message(), and a factory if it carries details.
    enum class Kind {
        InvalidLength,
        UnknownMessageType,
        UnknownInputType,
        UnknownGamepadSubtype,
        InvalidBoolean,
        InvalidTextLength,
        InvalidUtf8,
        UnsupportedLockKeyBits,
        NonFiniteAxis,
        AxisOutOfRange,
        InvalidQualityRequest,
        NonPositiveDisplayResolution,
    };

    static GameStreamControlMessageError invalid_length(std::string_view message_name, std::size_t expected,
                                                        std::size_t actual);
    static GameStreamControlMessageError unknown_message_type(std::uint8_t type);
    static GameStreamControlMessageError unknown_input_type(std::uint8_t subtype);
    static GameStreamControlMessageError unknown_gamepad_subtype(std::uint8_t kind);
    static GameStreamControlMessageError invalid_boolean(std::string_view field_name, std::uint8_t value);
    static GameStreamControlMessageError invalid_text_length(std::size_t length);
    static GameStreamControlMessageError unsupported_lock_key_bits(std::uint8_t state, std::uint8_t mask);
    static GameStreamControlMessageError invalid_quality_request(std::string_view reason);
    // InvalidUtf8, NonFiniteAxis, AxisOutOfRange, NonPositiveDisplayResolution.
    static GameStreamControlMessageError of(Kind kind) { return GameStreamControlMessageError(kind); }

    Kind kind() const { return kind_; }
    std::string message() const;

    friend bool operator==(const GameStreamControlMessageError&, const GameStreamControlMessageError&) = default;

private:
    explicit GameStreamControlMessageError(Kind kind) : kind_(kind) {}
    static GameStreamControlMessageError with(Kind kind, std::string_view text, std::size_t first = 0,
                                              std::size_t second = 0);

    Kind kind_;
    // The message name, the field name or the reason, by kind; empty for the rest. Copies share
    // the same characters.
    std::string_view text_;
    // The expected length for InvalidLength, otherwise the rejected byte or text length. The
    // second slot holds the actual length or the lock-key mask.
    std::size_t first_ = 0;
    std::size_t second_ = 0;
};

}  // namespace lumaris::service
