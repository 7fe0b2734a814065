/*
 * Builds control packets byte by byte and checks what parse_game_stream_control_message makes of
 * them. Small helpers nest to form a packet: gamepad and text_input add their fields and call
 * input, which adds the subtype and calls request, which adds the header. Two tables then drive
 * the parameterised tests, one pairing packets with the body they must parse to, the other pairing
 * packets with the exact error text. The limits and the order of the parser's checks are pinned by
 * the values chosen in those tables.
 */
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "gamestream_control_messages/control_message_parser.hpp"

namespace lumaris::service {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Message = GameStreamControlMessage;
using Input = GameStreamInputMessage;

// Its four bytes all differ, so reading them in the wrong order yields another number.
constexpr std::uint32_t kSequence = 0x04030201;

// Header with sequence 0x04030201, then the payload.
Bytes request(std::uint8_t type, Bytes payload = {}) {
    // Type byte first, then the sequence from its lowest byte up. These five bytes are the
    // shortest packet the parser takes, hence the "expected 5" in several length errors.
    Bytes bytes{type, 0x01, 0x02, 0x03, 0x04};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Input requests are type 1 and carry the subtype as their sixth byte. The fields are taken by
// value, so the subtype can be inserted in front without changing the caller's bytes.
Bytes input(std::uint8_t subtype, Bytes fields = {}) {
    fields.insert(fields.begin(), subtype);
    return request(1, fields);
}

// Low byte first: 1440 is 0x05a0 and becomes a0 05. Signed fields are passed as their two's
// complement, so -2 is written as 0xfffe.
Bytes u16(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
}

// Low byte first: 200000 is 0x00030d40 and becomes 40 0d 03 00.
Bytes u32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Copies the bit pattern instead of converting the number, so NaN and infinity reach the parser as
// they are.
Bytes f32(float value) {
    return u32(std::bit_cast<std::uint32_t>(value));
}

// Joins fields of different widths. A braced pair such as {version, flags} becomes a part of its
// own with one byte per element.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The length field is given apart from the text, so a case can declare a length that the bytes do
// not match.
Bytes text_input(std::uint16_t length_field, Bytes text) {
    return input(7, cat({u16(length_field), text}));
}

// Versions 2 and 3 share this layout: two single bytes, two 32-bit and two 16-bit numbers, 14
// bytes after the header and 19 in all. The dimensions are written whatever the flags say, which
// lets a case set the two against each other.
Bytes live_quality(std::uint8_t version, std::uint8_t flags, std::uint32_t kbps, std::uint32_t fps, std::uint16_t width,
                   std::uint16_t height) {
    return request(8, cat({{version, flags}, u32(kbps), u32(fps), u16(width), u16(height)}));
}

// The packets built here are all for gamepad 3. Kind and gamepad number follow the subtype, giving
// 8 bytes before any further fields, the exact length required of connect and disconnect.
Bytes gamepad(std::uint8_t kind, Bytes rest = {}) {
    return input(16, cat({{kind, 3}, rest}));
}

// A valid packet with the body it must parse to; the name also ends up in the name of the test.
struct Accepted {
    const char* name;
    Bytes plaintext;
    Message::Body body;
};

// gtest finds this overload by argument-dependent lookup. Without it a failure would print the raw
// bytes of the struct instead of the name.
void PrintTo(const Accepted& accepted, std::ostream* out) {
    *out << accepted.name;
}

Message::QualityV3 quality_v3(std::uint32_t kbps, std::uint32_t fps, std::optional<GameStreamDimensions> size) {
    Message::QualityV3 quality;
    quality.bitrate_kbps = kbps;
    quality.frame_rate = fps;
    quality.dimensions = size;
    return quality;
}

Message::QualityV2 quality_v2(std::uint32_t kbps, std::uint32_t fps) {
    Message::QualityV2 quality;
    quality.bitrate_kbps = kbps;
    quality.frame_rate = fps;
    return quality;
}

// Text may be at most 4096 bytes; the refusal table tries 4097. This must stay above kAccepted,
// whose initialiser reads it, because globals in one file are initialised in order of definition.
const std::string kLongestText(4096, 'x');

// Several rows sit on a limit: 200000 kbps with 1 fps, 1 kbps with 240 fps, 7680x4320, and an axis
// at -1. Others show 16-bit fields read as signed: 0xfffe is 65534 - 65536 = -2, 0x8000 is -32768
// and 0xff88 is -120. Key codes stay unsigned, so 0xffff is kept. Mouse button 9 parses here
// because the range of buttons is checked later, by dispatch. The multibyte text holds two-byte
// and four-byte UTF-8 sequences and must come out unchanged.
const Accepted kAccepted[] = {
    {"media_ready", request(0), Message::MediaReady{}},
    {"idr_request", request(2), Message::IdrRequest{}},
    {"quality_v1_at_its_bounds", request(3, cat({u32(200000), u32(1)})), Message::QualityV1{200000, 1}},
    {"heartbeat", request(4), Message::Heartbeat{}},
    {"terminate", request(5), Message::Terminate{}},
    {"display_modes", request(6), Message::DisplayModesRequest{}},
    {"display_resolution", request(7, cat({u16(2560), u16(1440)})), Message::DisplayResolutionRequest{{2560, 1440}}},
    {"quality_v2_without_dimensions", live_quality(2, 0, 1, 240, 0, 0), quality_v2(1, 240)},
    {"quality_v3_with_the_largest_dimensions", live_quality(3, 1, 8000, 60, 7680, 4320),
     quality_v3(8000, 60, GameStreamDimensions{7680, 4320})},
    {"mouse_move_signed", input(1, cat({u16(0xfffe), u16(3)})), Input{Input::MouseMove{-2, 3}}},
    {"mouse_button_number_unchecked", input(2, {9, 1}), Input{Input::MouseButton{9, true}}},
    {"scroll", input(3, u16(0x8000)), Input{Input::Scroll{-32768}}},
    {"key_down", input(4, cat({u16(0x41), u16(0x0003)})), Input{Input::KeyDown{0x41, 3}}},
    {"key_up", input(5, cat({u16(0xffff), u16(0)})), Input{Input::KeyUp{0xffff, 0}}},
    {"absolute_mouse", input(6, cat({u16(1919), u16(1079)})), Input{Input::AbsoluteMouse{1919, 1079}}},
    {"text_multibyte", text_input(7, {'h', 0xc3, 0xa9, 0xf0, 0x9f, 0x98, 0x80}),
     Input{Input::Text{"h\xc3\xa9\xf0\x9f\x98\x80"}}},
    {"text_longest", text_input(4096, Bytes(kLongestText.begin(), kLongestText.end())),
     Input{Input::Text{kLongestText}}},
    {"two_axis_scroll", input(8, cat({u16(120), u16(0xff88)})), Input{Input::TwoAxisScroll{120, -120}}},
    {"lock_keys", input(9, {0x05, 0x07}), Input{Input::LockKeys{5, 7}}},
    {"positioned_mouse_button", input(10, cat({{4, 0}, u16(10), u16(20)})),
     Input{Input::PositionedMouseButton{4, false, 10, 20}}},
    {"gamepad_connect", gamepad(0), Input{Input::GamepadConnect{3}}},
    {"gamepad_disconnect", gamepad(1), Input{Input::GamepadDisconnect{3}}},
    {"gamepad_button", gamepad(2, {12, 1}), Input{Input::GamepadButton{3, 12, true}}},
    {"gamepad_axis_at_minus_one", gamepad(3, cat({{2}, f32(-1.0f)})), Input{Input::GamepadAxis{3, 2, -1.0f}}},
};

class ControlMessageAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(ControlMessageAccepts, Parses) {
    const auto parsed = parse_game_stream_control_message(GetParam().plaintext);
    // Fatal on failure, because the checks below dereference the result.
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->sequence, kSequence);
    // Comparing the variants covers the alternative as well as its fields, so a key-up parsed as a
    // key-down fails even when the numbers agree.
    EXPECT_TRUE(parsed->body == GetParam().body);
}

// The table's names become test names, so they must be unique and consist of letters, digits and
// underscores, or gtest rejects the suite.
INSTANTIATE_TEST_SUITE_P(ControlMessages, ControlMessageAccepts, ::testing::ValuesIn(kAccepted),
                         [](const auto& info) { return std::string(info.param.name); });

struct Refused {
    const char* name;
    Bytes plaintext;
    // Lengths in these texts count the whole packet. Text declared as 3 bytes needs 5 for the
    // header, 1 for the subtype, 2 for the length and 3 for the text, so 11 are expected, and a
    // packet with two bytes of text is reported as 10.
    const char* text;
};

void PrintTo(const Refused& refused, std::ostream* out) {
    *out << refused.name;
}

// Some rows break two rules and so pin the order of the checks: zero bitrate with zero fps must
// report the bitrate, and minus infinity must be called not finite, not out of range. Limits are
// tried just outside: 200001 kbps, 241 fps, 4097 text bytes. Widths of 7682 and heights of 4322
// are even, so the evenness check cannot answer first. The UTF-8 rows cover an impossible byte, an
// overlong form, the surrogate U+D800, the value 0x110000 and a sequence cut short.
const Refused kRefused[] = {
    {"empty", {}, "control packet has invalid length: expected 5, got 0"},
    {"four_bytes", {0, 1, 2, 3}, "control packet has invalid length: expected 5, got 4"},
    {"type_9", request(9), "unknown GameStream control message type 0x09"},
    {"type_255", request(255), "unknown GameStream control message type 0xff"},
    {"media_ready_long", request(0, {0}), "media-ready packet has invalid length: expected 5, got 6"},
    {"input_without_subtype", request(1), "input packet has invalid length: expected 6, got 5"},
    {"idr_long", request(2, {0}), "IDR request has invalid length: expected 5, got 6"},
    {"quality_v1_short", request(3, u32(1)), "quality-v1 packet has invalid length: expected 13, got 9"},
    {"quality_v1_bitrate_zero", request(3, cat({u32(0), u32(0)})),
     "invalid quality request: bitrate is outside 1..=200000 kbps"},
    {"quality_v1_bitrate_high", request(3, cat({u32(200001), u32(60)})),
     "invalid quality request: bitrate is outside 1..=200000 kbps"},
    {"quality_v1_fps_high", request(3, cat({u32(5000), u32(241)})),
     "invalid quality request: frame rate is outside 1..=240 fps"},
    {"heartbeat_long", request(4, {0}), "heartbeat packet has invalid length: expected 5, got 6"},
    {"terminate_long", request(5, {0}), "terminate packet has invalid length: expected 5, got 6"},
    {"display_modes_long", request(6, {0}), "display-modes request has invalid length: expected 5, got 6"},
    {"display_resolution_short", request(7, u16(1)),
     "display-resolution request has invalid length: expected 9, got 7"},
    {"display_resolution_zero_height", request(7, cat({u16(1920), u16(0)})), "display resolution must be positive"},
    {"quality_v2_short", request(8, {2, 0}), "quality-v2 packet has invalid length: expected 19, got 7"},
    {"quality_version_4", live_quality(4, 0, 1, 1, 0, 0), "invalid quality request: unsupported protocol version"},
    {"quality_flags_2", live_quality(2, 2, 1, 1, 0, 0), "invalid quality request: unsupported flags"},
    {"quality_v2_bitrate", live_quality(2, 0, 0, 60, 0, 0),
     "invalid quality request: bitrate is outside 1..=200000 kbps"},
    {"quality_v3_fps", live_quality(3, 0, 100, 0, 0, 0), "invalid quality request: frame rate is outside 1..=240 fps"},
    {"dimensions_without_flag", live_quality(2, 0, 100, 60, 1920, 1080),
     "invalid quality request: dimensions require the dimensions flag"},
    {"flag_without_dimensions", live_quality(3, 1, 100, 60, 1920, 0),
     "invalid quality request: dimensions must be positive"},
    {"odd_dimensions", live_quality(3, 1, 100, 60, 1921, 1080), "invalid quality request: dimensions must be even"},
    {"dimensions_too_wide", live_quality(3, 1, 100, 60, 7682, 1080),
     "invalid quality request: dimensions exceed the protocol limit"},
    {"dimensions_too_high", live_quality(3, 1, 100, 60, 1920, 4322),
     "invalid quality request: dimensions exceed the protocol limit"},
    {"input_subtype_0", input(0), "unknown GameStream input type 0x00"},
    {"input_subtype_11", input(11), "unknown GameStream input type 0x0b"},
    {"input_subtype_15", input(15), "unknown GameStream input type 0x0f"},
    {"input_subtype_17", input(17), "unknown GameStream input type 0x11"},
    {"mouse_move_short", input(1, u16(0)), "mouse-move packet has invalid length: expected 10, got 8"},
    {"mouse_button_long", input(2, {0, 1, 0}), "mouse-button packet has invalid length: expected 8, got 9"},
    {"mouse_button_state_2", input(2, {0, 2}), "mouse button state has invalid boolean value 2"},
    {"scroll_short", input(3), "mouse-scroll packet has invalid length: expected 8, got 6"},
    {"key_down_short", input(4, u16(1)), "keyboard packet has invalid length: expected 10, got 8"},
    {"key_up_long", input(5, Bytes(5)), "keyboard packet has invalid length: expected 10, got 11"},
    {"absolute_mouse_short", input(6, u16(1)), "absolute-mouse packet has invalid length: expected 10, got 8"},
    {"text_without_length", input(7, {1}), "text-input packet has invalid length: expected 8, got 7"},
    {"text_length_zero", text_input(0, {}), "text input has invalid byte length 0"},
    {"text_length_4097", text_input(4097, Bytes(4097, 'x')), "text input has invalid byte length 4097"},
    {"text_shorter_than_its_length", text_input(3, {'a', 'b'}),
     "text-input packet has invalid length: expected 11, got 10"},
    {"text_longer_than_its_length", text_input(1, {'a', 'b'}),
     "text-input packet has invalid length: expected 9, got 10"},
    {"text_lone_ff", text_input(1, {0xff}), "text input is not valid UTF-8"},
    {"text_overlong_slash", text_input(2, {0xc0, 0xaf}), "text input is not valid UTF-8"},
    {"text_surrogate", text_input(3, {0xed, 0xa0, 0x80}), "text input is not valid UTF-8"},
    {"text_above_unicode", text_input(4, {0xf4, 0x90, 0x80, 0x80}), "text input is not valid UTF-8"},
    {"text_cut_sequence", text_input(2, {'a', 0xe2}), "text input is not valid UTF-8"},
    {"two_axis_scroll_short", input(8, u16(1)), "two-axis-scroll packet has invalid length: expected 10, got 8"},
    {"lock_keys_short", input(9, {1}), "lock-key packet has invalid length: expected 8, got 7"},
    {"lock_keys_state_bit_3", input(9, {0x08, 0x07}), "lock-key state/mask contains unsupported bits (0x08/0x07)"},
    {"lock_keys_mask_bit_7", input(9, {0x01, 0x81}), "lock-key state/mask contains unsupported bits (0x01/0x81)"},
    {"positioned_short", input(10, {0, 1}), "positioned mouse-button packet has invalid length: expected 12, got 8"},
    {"positioned_state_255", input(10, cat({{0, 255}, u16(0), u16(0)})),
     "mouse button state has invalid boolean value 255"},
    {"gamepad_without_kind", input(16, {0}), "gamepad packet has invalid length: expected 8, got 7"},
    {"gamepad_kind_4", gamepad(4), "unknown GameStream gamepad subtype 0x04"},
    {"gamepad_connect_long", gamepad(0, {0}), "gamepad-connect packet has invalid length: expected 8, got 9"},
    {"gamepad_disconnect_long", gamepad(1, {0}), "gamepad-disconnect packet has invalid length: expected 8, got 9"},
    {"gamepad_button_short", gamepad(2, {1}), "gamepad-button packet has invalid length: expected 10, got 9"},
    {"gamepad_button_state_3", gamepad(2, {1, 3}), "gamepad button state has invalid boolean value 3"},
    {"gamepad_axis_short", gamepad(3, {0, 0}), "gamepad-axis packet has invalid length: expected 13, got 10"},
    {"gamepad_axis_nan", gamepad(3, cat({{0}, f32(std::numeric_limits<float>::quiet_NaN())})),
     "gamepad axis value must be finite"},
    {"gamepad_axis_infinite", gamepad(3, cat({{0}, f32(-std::numeric_limits<float>::infinity())})),
     "gamepad axis value must be finite"},
    {"gamepad_axis_above_one", gamepad(3, cat({{0}, f32(1.0001f)})), "gamepad axis value must be between -1 and 1"},
};

class ControlMessageRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ControlMessageRefuses, WithItsText) {
    const auto parsed = parse_game_stream_control_message(GetParam().plaintext);
    ASSERT_FALSE(parsed);
    // The whole text is compared, numbers and hex digits included, so rewording a parser error
    // means changing its row as well.
    EXPECT_EQ(parsed.error().message(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(ControlMessages, ControlMessageRefuses, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaris::service
