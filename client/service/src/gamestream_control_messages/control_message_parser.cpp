/*
 * Turns a control plaintext, header included and tag already removed, into a typed request or the
 * first error found. The entry point checks the header and type, then hands the whole span to a
 * parser chosen by type, so every offset here counts from the start of the packet, not from the
 * payload. The readers at the top do no bounds checks: each parser must establish the length
 * before it reads a field. Lengths are exact, so trailing bytes are refused as well as missing
 * ones.
 */
#include "gamestream_control_messages/control_message_parser.hpp"

#include <bit>
#include <cmath>
#include <string_view>

#include "gamestream_control_messages/control_sequence.hpp"
#include "unicode_text.hpp"

namespace lumaris::service {

namespace {

using MessageError = GameStreamControlMessageError;
using Input = GameStreamInputMessage;
using Message = GameStreamControlMessage;
template <typename T>
using Parsed = std::expected<T, MessageError>;
using ByteView = std::span<const std::uint8_t>;

// In bytes. With its 8 bytes of prefix the longest text packet is 4104 bytes, well under the
// plaintext limit of 8176.
constexpr std::size_t kMaxTextBytes = 4096;

// The caller must have checked that offset + 1 lies inside the span. Low byte first: 0x80 0x07
// gives 0x0780, or 1920.
std::uint16_t u16_at(ByteView p, std::size_t offset) {
    return static_cast<std::uint16_t>(p[offset] | (p[offset + 1] << 8));
}
// Reinterprets the same 16 bits as two's complement, so 0xFF 0xFF gives -1.
std::int16_t i16_at(ByteView p, std::size_t offset) {
    return static_cast<std::int16_t>(u16_at(p, offset));
}
// Each byte is widened to 32 unsigned bits before its shift; left as a byte it would promote to
// signed int, and a top byte of 128 or more would land on the sign bit.
std::uint32_t u32_at(ByteView p, std::size_t offset) {
    return std::uint32_t{p[offset]} | (std::uint32_t{p[offset + 1]} << 8) | (std::uint32_t{p[offset + 2]} << 16) |
           (std::uint32_t{p[offset + 3]} << 24);
}
// Copies the bit pattern, so NaN and infinity come through unchanged and the caller has to filter
// them.
float f32_at(ByteView p, std::size_t offset) {
    return std::bit_cast<float>(u32_at(p, offset));
}

// Demands equality, not a minimum, so once it succeeds every fixed offset below the expected
// length can be read.
std::expected<void, MessageError> require_length(ByteView p, std::size_t expected, std::string_view name) {
    if (p.size() != expected) return std::unexpected(MessageError::invalid_length(name, expected, p.size()));
    return {};
}

// Accepts 0 and 1 and refuses the rest, so 2 is an error rather than true. The offset must already
// be known to be in range.
Parsed<bool> boolean_at(ByteView p, std::size_t offset, std::string_view field) {
    if (p[offset] > 1) return std::unexpected(MessageError::invalid_boolean(field, p[offset]));
    return p[offset] == 1;
}

// Subtype 7: a 16-bit byte count at offset 6, then the text from offset 8. A two-byte text
// therefore needs a count of 2 and a packet of exactly 10 bytes.
Parsed<Input> parse_text(ByteView p) {
    if (p.size() < 8) return std::unexpected(MessageError::invalid_length("text-input packet", 8, p.size()));
    const std::size_t length = u16_at(p, 6);
    // The declared count is judged before the packet size, so a count of 0 or 5000 reports a bad
    // text length even if the packet has a matching size.
    if (length < 1 || length > kMaxTextBytes) return std::unexpected(MessageError::invalid_text_length(length));
    if (auto exact = require_length(p, 8 + length, "text-input packet"); !exact) {
        return std::unexpected(exact.error());
    }
    const auto text = p.subspan(8);
    if (!unicode::is_valid_utf8({reinterpret_cast<const char*>(text.data()), text.size()}))
        return std::unexpected(MessageError::of(MessageError::Kind::InvalidUtf8));
    return Input{Input::Text{std::string(text.begin(), text.end())}};
}

// The fixed-length input subtypes: their name and total length.
struct FixedInput {
    std::string_view name;
    std::size_t length;
};

// Lengths cover the whole packet: 5 header bytes, 1 subtype byte and the fields, so a mouse move
// is 6 + 2 + 2 = 10. Subtypes 7 and 16 are absent because parse_input sends them to their own
// parsers first. An entry here must agree with the offsets read in parse_input.
std::optional<FixedInput> fixed_input(std::uint8_t subtype) {
    switch (subtype) {
        case 1:
            return FixedInput{"mouse-move packet", 10};
        case 2:
            return FixedInput{"mouse-button packet", 8};
        case 3:
            return FixedInput{"mouse-scroll packet", 8};
        case 4:
        case 5:
            return FixedInput{"keyboard packet", 10};
        case 6:
            return FixedInput{"absolute-mouse packet", 10};
        case 8:
            return FixedInput{"two-axis-scroll packet", 10};
        case 9:
            return FixedInput{"lock-key packet", 8};
        case 10:
            return FixedInput{"positioned mouse-button packet", 12};
        default:
            return std::nullopt;
    }
}

// Whole-packet lengths again, with 8 bytes before any further field. A button adds two bytes for
// 10; an axis adds one byte and a 4-byte float for 13.
std::optional<FixedInput> gamepad_input(std::uint8_t kind) {
    switch (kind) {
        case 0:
            return FixedInput{"gamepad-connect packet", 8};
        case 1:
            return FixedInput{"gamepad-disconnect packet", 8};
        case 2:
            return FixedInput{"gamepad-button packet", 10};
        case 3:
            return FixedInput{"gamepad-axis packet", 13};
        default:
            return std::nullopt;
    }
}

// Subtype 16 nests a second kind byte at offset 6 and the pad number at offset 7. The minimum of 8
// bytes makes those two readable; the exact length can be checked once the kind is known.
Parsed<Input> parse_gamepad(ByteView p) {
    if (p.size() < 8) return std::unexpected(MessageError::invalid_length("gamepad packet", 8, p.size()));
    const std::uint8_t kind = p[6];
    const std::uint8_t gamepad = p[7];
    const auto fixed = gamepad_input(kind);
    if (!fixed) return std::unexpected(MessageError::unknown_gamepad_subtype(kind));
    if (auto length = require_length(p, fixed->length, fixed->name); !length) return std::unexpected(length.error());

    switch (kind) {
        case 0:
            return Input{Input::GamepadConnect{gamepad}};
        case 1:
            return Input{Input::GamepadDisconnect{gamepad}};
        case 2: {
            const auto pressed = boolean_at(p, 9, "gamepad button state");
            if (!pressed) return std::unexpected(pressed.error());
            return Input{Input::GamepadButton{gamepad, p[8], *pressed}};
        }
        // Only kind 3 gets here, since gamepad_input has already refused unknown kinds. A kind
        // added to that table without a case here would be read as an axis.
        default: {
            const float value = f32_at(p, 9);
            // Must come before the range check: a comparison with NaN is false, so NaN would pass
            // the test below. Infinity is also reported here, as non-finite rather than out of
            // range.
            if (!std::isfinite(value)) return std::unexpected(MessageError::of(MessageError::Kind::NonFiniteAxis));
            if (std::fabs(value) > 1.0f) return std::unexpected(MessageError::of(MessageError::Kind::AxisOutOfRange));
            return Input{Input::GamepadAxis{gamepad, p[8], value}};
        }
    }
}

// Reads the subtype at offset 5, then checks the exact length from the table before any field is
// touched. Text and gamepad packets leave early because their length depends on further bytes.
Parsed<Input> parse_input(ByteView p) {
    if (p.size() < 6) return std::unexpected(MessageError::invalid_length("input packet", 6, p.size()));
    const std::uint8_t subtype = p[5];
    if (subtype == 7) return parse_text(p);
    if (subtype == 16) return parse_gamepad(p);
    const auto fixed = fixed_input(subtype);
    if (!fixed) return std::unexpected(MessageError::unknown_input_type(subtype));
    if (auto length = require_length(p, fixed->length, fixed->name); !length) return std::unexpected(length.error());

    switch (subtype) {
        case 1:
            return Input{Input::MouseMove{i16_at(p, 6), i16_at(p, 8)}};
        case 2: {
            const auto pressed = boolean_at(p, 7, "mouse button state");
            if (!pressed) return std::unexpected(pressed.error());
            return Input{Input::MouseButton{p[6], *pressed}};
        }
        case 3:
            return Input{Input::Scroll{i16_at(p, 6)}};
        case 4:
            return Input{Input::KeyDown{u16_at(p, 6), u16_at(p, 8)}};
        case 5:
            return Input{Input::KeyUp{u16_at(p, 6), u16_at(p, 8)}};
        case 6:
            return Input{Input::AbsoluteMouse{u16_at(p, 6), u16_at(p, 8)}};
        case 8:
            return Input{Input::TwoAxisScroll{i16_at(p, 6), i16_at(p, 8)}};
        case 9: {
            const std::uint8_t state = p[6];
            const std::uint8_t mask = p[7];
            // The OR finds a high bit in either byte with one test: state 1 and mask 8 give 9,
            // which is refused, while 7 and 7 give 7 and pass.
            if ((state | mask) >= 8) return std::unexpected(MessageError::unsupported_lock_key_bits(state, mask));
            return Input{Input::LockKeys{state, mask}};
        }
        // Only subtype 10 remains, because fixed_input returned nothing for unknown ones. A
        // subtype added to the table needs its own case above.
        default: {
            const auto pressed = boolean_at(p, 7, "mouse button state");
            if (!pressed) return std::unexpected(pressed.error());
            return Input{Input::PositionedMouseButton{p[6], *pressed, u16_at(p, 8), u16_at(p, 10)}};
        }
    }
}

// Shared by all quality versions so their limits stay the same. Both ends are inclusive, and
// bitrate is tested first, so it is the one reported when both are wrong.
std::expected<void, MessageError> check_rates(std::uint32_t bitrate_kbps, std::uint32_t frame_rate) {
    if (bitrate_kbps < 1 || bitrate_kbps > kMaxQualityBitrateKbps) {
        return std::unexpected(MessageError::invalid_quality_request("bitrate is outside 1..=200000 kbps"));
    }
    if (frame_rate < 1 || frame_rate > kMaxQualityFrameRate) {
        return std::unexpected(MessageError::invalid_quality_request("frame rate is outside 1..=240 fps"));
    }
    return {};
}

Parsed<Message::Body> parse_quality_v1(ByteView p) {
    if (auto length = require_length(p, 13, "quality-v1 packet"); !length) return std::unexpected(length.error());
    const Message::QualityV1 quality{u32_at(p, 5), u32_at(p, 9)};
    if (auto rates = check_rates(quality.bitrate_kbps, quality.frame_rate); !rates) {
        return std::unexpected(rates.error());
    }
    return quality;
}

// Layout after the header: version at 5, flags at 6, bitrate at 7, frame rate at 11, width at 15
// and height at 17, 19 bytes in all. The size is the same with or without dimensions, and the
// length is checked before the version is known, so both versions share one packet name in that
// error.
Parsed<Message::Body> parse_live_quality(ByteView p) {
    if (auto length = require_length(p, 19, "quality-v2 packet"); !length) return std::unexpected(length.error());
    const std::uint8_t version = p[5];
    const std::uint8_t flags = p[6];
    if (version != 2 && version != 3)
        return std::unexpected(MessageError::invalid_quality_request("unsupported protocol version"));
    // Bit 0 is the one flag defined, so the value from here on is exactly 0 or 1.
    if (flags > 1) return std::unexpected(MessageError::invalid_quality_request("unsupported flags"));
    Message::LiveQuality quality{.bitrate_kbps = u32_at(p, 7), .frame_rate = u32_at(p, 11)};
    if (auto rates = check_rates(quality.bitrate_kbps, quality.frame_rate); !rates) {
        return std::unexpected(rates.error());
    }
    const GameStreamDimensions dimensions{u16_at(p, 15), u16_at(p, 17)};
    if (flags == 0) {
        // Without the flag both fields must be zero; a stray size is refused rather than dropped,
        // so a sender that forgot the flag gets an error.
        if (dimensions.width != 0 || dimensions.height != 0) {
            return std::unexpected(MessageError::invalid_quality_request("dimensions require the dimensions flag"));
        }
    } else {
        if (dimensions.width == 0 || dimensions.height == 0) {
            return std::unexpected(MessageError::invalid_quality_request("dimensions must be positive"));
        }
        // With the flag set, 1920 x 1080 passes, 1921 x 1080 fails here, and 7682 x 4320 gets past
        // this test but fails the limit below.
        if (dimensions.width % 2 != 0 || dimensions.height % 2 != 0) {
            return std::unexpected(MessageError::invalid_quality_request("dimensions must be even"));
        }
        if (dimensions.width > kMaxQualityWidth || dimensions.height > kMaxQualityHeight) {
            return std::unexpected(MessageError::invalid_quality_request("dimensions exceed the protocol limit"));
        }
        // Set only with the flag, so an empty optional means the request named no dimensions.
        quality.dimensions = dimensions;
    }
    if (version == 2) return Message::QualityV2{quality};
    return Message::QualityV3{quality};
}

// The requests without a payload: their name.
std::string_view bare_request_name(std::uint8_t type) {
    switch (type) {
        case 0:
            return "media-ready packet";
        case 2:
            return "IDR request";
        case 4:
            return "heartbeat packet";
        case 5:
            return "terminate packet";
        default:
            return "display-modes request";
    }
}

// Its cases must match those of bare_request_name. In both, the default stands for type 6, since
// parse_body sends no other type there.
Message::Body bare_request(std::uint8_t type) {
    switch (type) {
        case 0:
            return Message::MediaReady{};
        case 2:
            return Message::IdrRequest{};
        case 4:
            return Message::Heartbeat{};
        case 5:
            return Message::Terminate{};
        default:
            return Message::DisplayModesRequest{};
    }
}

// Expects a type of at most 8 and a span that holds the header; the entry point ensures both.
// Types 0, 2, 4, 5 and 6 fall to the default, where the length must be exactly the 5 header bytes.
Parsed<Message::Body> parse_body(std::uint8_t type, ByteView p) {
    switch (type) {
        case 1: {
            auto parsed = parse_input(p);
            if (!parsed) return std::unexpected(parsed.error());
            return std::move(*parsed);
        }
        case 3:
            return parse_quality_v1(p);
        case 7: {
            if (auto length = require_length(p, 9, "display-resolution request"); !length) {
                return std::unexpected(length.error());
            }
            const GameStreamDimensions dimensions{u16_at(p, 5), u16_at(p, 7)};
            if (dimensions.width == 0 || dimensions.height == 0) {
                return std::unexpected(MessageError::of(MessageError::Kind::NonPositiveDisplayResolution));
            }
            return Message::DisplayResolutionRequest{dimensions};
        }
        case 8:
            return parse_live_quality(p);
        default:
            if (auto length = require_length(p, kControlHeaderSize, bare_request_name(type)); !length) {
                return std::unexpected(length.error());
            }
            return bare_request(type);
    }
}

}  // namespace

// Does not look at the tag: the span must end where the payload ends, as leftover bytes would fail
// the exact length checks.
std::expected<GameStreamControlMessage, GameStreamControlMessageError> parse_game_stream_control_message(
    std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() < kControlHeaderSize) {
        return std::unexpected(MessageError::invalid_length("control packet", kControlHeaderSize, plaintext.size()));
    }
    const std::uint8_t type = plaintext[0];
    // Keeps larger types out of the default branch of parse_body, which would otherwise take type
    // 9 for a display-modes request.
    if (type > 8) return std::unexpected(MessageError::unknown_message_type(type));
    auto body = parse_body(type, plaintext);
    if (!body) return std::unexpected(body.error());
    // The sequence is read after the body has parsed, so a failed parse returns the error without
    // a sequence.
    return GameStreamControlMessage{.sequence = control_sequence_of(plaintext), .body = std::move(*body)};
}

}  // namespace lumaris::service
