/*
 * Defines the control request in parsed form, together with the size and quality limits that
 * parsing applies. A message is a sequence number plus a variant body, and an input request nests
 * a second variant that holds the concrete event. The alternative held is the only record of the
 * request type, so code that consumes a message branches on the variant. All types are values with
 * defaulted equality, and they hold no references to the datagram they came from.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

// Control datagrams, both directions (integers little-endian, floats IEEE-754 single):
//   0 u8 message type | 1 u32 sequence | 5 payload (n bytes) | 5+n tag (16 bytes)
// The tag is the first 16 bytes of HMAC-SHA-256 over everything before it, under the
// session's control MAC key.
namespace lumaris::service {

inline constexpr std::size_t kControlHeaderSize = 5;
inline constexpr std::size_t kControlTagSize = 16;
inline constexpr std::size_t kMaxControlDatagram = 8192;
// 5 + 16 = 21 bytes: a request with an empty payload, such as a heartbeat.
inline constexpr std::size_t kMinControlDatagram = kControlHeaderSize + kControlTagSize;
// Everything before the tag, header included: 8192 - 16 = 8176 bytes, of which 8171 can be
// payload.
inline constexpr std::size_t kMaxControlPlaintext = kMaxControlDatagram - kControlTagSize;

// Bounds of quality requests and of quality answers.
inline constexpr std::uint32_t kMaxQualityBitrateKbps = 200000;
inline constexpr std::uint32_t kMaxQualityFrameRate = 240;
// Both limits fit the 16-bit sides of GameStreamDimensions, yet lie below what 16 bits can hold,
// so the parser still has to compare against them.
inline constexpr std::uint32_t kMaxQualityWidth = 7680;
inline constexpr std::uint32_t kMaxQualityHeight = 4320;

// Sides are 16 bits wide, as on the wire. The type itself allows zero; rules on zero, parity and
// maximum belong to the request that carries it.
struct GameStreamDimensions {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend bool operator==(const GameStreamDimensions&, const GameStreamDimensions&) = default;
};

// The input event inside a type-1 request, as it came off the wire.
struct GameStreamInputMessage {
    struct MouseMove {
        std::int16_t dx = 0;
        std::int16_t dy = 0;
        friend bool operator==(const MouseMove&, const MouseMove&) = default;
    };
    // Button numbers are checked by the dispatch, not the parser.
    struct MouseButton {
        // The raw byte, so any value from 0 to 255 can arrive here.
        std::uint8_t button = 0;
        bool pressed = false;
        friend bool operator==(const MouseButton&, const MouseButton&) = default;
    };
    struct Scroll {
        std::int16_t vertical = 0;
        friend bool operator==(const Scroll&, const Scroll&) = default;
    };
    struct KeyDown {
        std::uint16_t key_code = 0;
        std::uint16_t modifiers = 0;
        friend bool operator==(const KeyDown&, const KeyDown&) = default;
    };
    struct KeyUp {
        std::uint16_t key_code = 0;
        std::uint16_t modifiers = 0;
        friend bool operator==(const KeyUp&, const KeyUp&) = default;
    };
    // Unsigned raw coordinates, unlike the signed deltas of MouseMove. The parser accepts the full
    // range from 0 to 65535 and attaches no screen size.
    struct AbsoluteMouse {
        std::uint16_t x = 0;
        std::uint16_t y = 0;
        friend bool operator==(const AbsoluteMouse&, const AbsoluteMouse&) = default;
    };
    // Owns its bytes, so it outlives the receive buffer. The parser lets through 1 to 4096 bytes
    // of valid UTF-8; the limit counts bytes, not characters.
    struct Text {
        std::string utf8;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct TwoAxisScroll {
        std::int16_t horizontal = 0;
        std::int16_t vertical = 0;
        friend bool operator==(const TwoAxisScroll&, const TwoAxisScroll&) = default;
    };
    // Bits 0 to 2 only.
    struct LockKeys {
        // State and mask are checked for high bits but not against each other: state 4 with mask 1
        // parses.
        std::uint8_t state = 0;
        std::uint8_t mask = 0;
        friend bool operator==(const LockKeys&, const LockKeys&) = default;
    };
    // Carries the button change and the pointer position in one event, so the two cannot be
    // separated or reordered on the way.
    struct PositionedMouseButton {
        std::uint8_t button = 0;
        bool pressed = false;
        std::uint16_t x = 0;
        std::uint16_t y = 0;
        friend bool operator==(const PositionedMouseButton&, const PositionedMouseButton&) = default;
    };
    struct GamepadConnect {
        std::uint8_t gamepad = 0;
        friend bool operator==(const GamepadConnect&, const GamepadConnect&) = default;
    };
    struct GamepadDisconnect {
        std::uint8_t gamepad = 0;
        friend bool operator==(const GamepadDisconnect&, const GamepadDisconnect&) = default;
    };
    // Pad and button numbers are passed on as received; the parser checks the pressed flag alone.
    struct GamepadButton {
        std::uint8_t gamepad = 0;
        std::uint8_t button = 0;
        bool pressed = false;
        friend bool operator==(const GamepadButton&, const GamepadButton&) = default;
    };
    // Finite, from -1 to 1.
    struct GamepadAxis {
        std::uint8_t gamepad = 0;
        std::uint8_t axis = 0;
        float value = 0;
        friend bool operator==(const GamepadAxis&, const GamepadAxis&) = default;
    };

    using Variant =
        std::variant<MouseMove, MouseButton, Scroll, KeyDown, KeyUp, AbsoluteMouse, Text, TwoAxisScroll, LockKeys,
                     PositionedMouseButton, GamepadConnect, GamepadDisconnect, GamepadButton, GamepadAxis>;

    // A default-constructed message holds a MouseMove of zero, the first alternative.
    Variant event;
    friend bool operator==(const GameStreamInputMessage&, const GameStreamInputMessage&) = default;
};

// A viewer's control request.
struct GameStreamControlMessage {
    struct MediaReady {
        friend bool operator==(const MediaReady&, const MediaReady&) = default;
    };
    struct IdrRequest {
        friend bool operator==(const IdrRequest&, const IdrRequest&) = default;
    };
    // Has no dimensions, so a request of this form can change bitrate and frame rate alone. The
    // parser keeps them within 1 to 200000 kbps and 1 to 240 fps.
    struct QualityV1 {
        std::uint32_t bitrate_kbps = 0;
        std::uint32_t frame_rate = 0;
        friend bool operator==(const QualityV1&, const QualityV1&) = default;
    };
    struct Heartbeat {
        friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
    };
    struct Terminate {
        friend bool operator==(const Terminate&, const Terminate&) = default;
    };
    struct DisplayModesRequest {
        friend bool operator==(const DisplayModesRequest&, const DisplayModesRequest&) = default;
    };
    // Both sizes non-zero.
    struct DisplayResolutionRequest {
        GameStreamDimensions dimensions;
        friend bool operator==(const DisplayResolutionRequest&, const DisplayResolutionRequest&) = default;
    };
    // A type-8 request; dimensions, when present, are non-zero, even and within 7680 x 4320.
    struct LiveQuality {
        std::uint32_t bitrate_kbps = 0;
        std::uint32_t frame_rate = 0;
        std::optional<GameStreamDimensions> dimensions;
        friend bool operator==(const LiveQuality&, const LiveQuality&) = default;
    };
    // The two versions share their fields but stay separate types, so the variant itself records
    // which version was sent and no version field is needed. Adding a field to LiveQuality reaches
    // both, and their equality as well.
    struct QualityV2 : LiveQuality {
        friend bool operator==(const QualityV2&, const QualityV2&) = default;
    };
    struct QualityV3 : LiveQuality {
        friend bool operator==(const QualityV3&, const QualityV3&) = default;
    };

    using Body = std::variant<MediaReady, GameStreamInputMessage, IdrRequest, QualityV1, Heartbeat, Terminate,
                              DisplayModesRequest, DisplayResolutionRequest, QualityV2, QualityV3>;

    // Taken from the header for every request type, whatever the body is.
    std::uint32_t sequence = 0;
    Body body;
    friend bool operator==(const GameStreamControlMessage&, const GameStreamControlMessage&) = default;
};

}  // namespace lumaris::service
