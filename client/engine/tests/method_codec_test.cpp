/*
 * Checks how method calls and their replies become bytes and come back. The tests use one shared
 * codec: the round trips compare what is decoded with what was encoded, the layout test pins exact
 * bytes, and the refusal test feeds damaged bytes and expects a particular CodecError. A decode
 * yields either a value or an error, so a test asserts which one it got before reading it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/method_codec.hpp"
#include "value_printer.hpp"

namespace lumaris::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

const MethodCodec& codec() {
    return StandardMethodCodec::instance();
}

TEST(StandardMethodCodec, MethodCallsSurviveARoundTrip) {
    // The 300-byte list needs more than a one-byte size, 4294967295 does not fit a signed 32-bit
    // integer, and the last call has an empty name, which must survive too.
    const std::vector<MethodCall> calls = {
        {"dispose", Value()},
        {"submit", ValueMap{{"data", ByteList(300, 7)}, {"frameIndex", std::int64_t{4294967295}}, {"timestamp", 1.5}}},
        {"setActive", true},
        {"", Value(ValueList{})},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.method);
        const auto decoded = codec().decodeMethodCall(codec().encodeMethodCall(call));
        ASSERT_TRUE(decoded.has_value()) << message(decoded.error());
        EXPECT_EQ(*decoded, call);
    }
}

// The arguments' alignment counts from the start of the call, after the method name.
TEST(StandardMethodCodec, WritesTheKnownLayout) {
    EXPECT_EQ(codec().encodeMethodCall({"ping", Value()}), (Bytes{7, 4, 'p', 'i', 'n', 'g', 0}));
    // Tag 7, size 1, 'f' and tag 6 fill offsets 0 to 3, so four zeros lead up to offset 8, where
    // the eight little-endian bytes of 1.0 start. Counted from the argument's own tag there would
    // be seven zeros.
    EXPECT_EQ(codec().encodeMethodCall({"f", 1.0}), (Bytes{7, 1, 'f', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
    EXPECT_EQ(codec().encodeSuccessEnvelope(Value(true)), (Bytes{0, 1}));
    EXPECT_EQ(codec().encodeErrorEnvelope({"e", "m", Value()}), (Bytes{1, 7, 1, 'e', 7, 1, 'm', 0}));
    EXPECT_EQ(codec().encodeErrorEnvelope({"e", "", 3}), (Bytes{1, 7, 1, 'e', 0, 3, 3, 0, 0, 0}))
        << "an empty message travels as null";
}

TEST(StandardMethodCodec, RepliesSurviveARoundTrip) {
    // The last case has an empty message, which is written as null and must be read back as an
    // empty string.
    const std::vector<std::pair<Bytes, MethodResult>> cases = {
        {codec().encodeSuccessEnvelope(Value()), MethodResult::success()},
        {codec().encodeSuccessEnvelope(ValueMap{{"textureId", std::int64_t{1}}}),
         MethodResult::success(ValueMap{{"textureId", std::int64_t{1}}})},
        {codec().encodeErrorEnvelope({"invalid_frame", "Encoded GameStream frame metadata is invalid", Value()}),
         MethodResult::error({"invalid_frame", "Encoded GameStream frame metadata is invalid", Value()})},
        {codec().encodeErrorEnvelope({"failed", "", ValueMap{{"attempt", 2}}}),
         MethodResult::error({"failed", "", ValueMap{{"attempt", 2}}})},
    };
    for (const auto& [bytes, expected] : cases) {
        const auto decoded = codec().decodeEnvelope(bytes);
        ASSERT_TRUE(decoded.has_value()) << message(decoded.error());
        EXPECT_EQ(*decoded, expected);
    }
}

TEST(StandardMethodCodec, RefusesMalformedCallsAndReplies) {
    struct Case {
        const char* name;
        Bytes bytes;
        CodecError error;
    };
    // After the name, {7, 1, 'f', 0, 0} holds a null argument and one byte too many, while {7, 9,
    // 'f'} announces nine characters and brings one.
    const std::vector<Case> calls = {
        {"empty", {}, CodecError::truncated},
        {"name is no string", {3, 1, 0, 0, 0, 0}, CodecError::invalidMethodCall},
        {"no arguments", {7, 1, 'f'}, CodecError::truncated},
        {"bytes after the arguments", {7, 1, 'f', 0, 0}, CodecError::trailingBytes},
        {"name cut short", {7, 9, 'f'}, CodecError::truncated},
    };
    for (const auto& [name, bytes, error] : calls) {
        SCOPED_TRACE(name);
        const auto decoded = codec().decodeMethodCall(bytes);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), error);
    }
    // An empty reply counts as invalidEnvelope, whereas an empty call is truncated. A null error
    // code is refused, yet a null message is accepted: {1, 7, 1, 'e', 0} fails only because the
    // details are missing.
    const std::vector<Case> envelopes = {
        {"empty", {}, CodecError::invalidEnvelope},
        {"unknown kind", {2, 0}, CodecError::invalidEnvelope},
        {"success without value", {0}, CodecError::truncated},
        {"success with trailing bytes", {0, 0, 0}, CodecError::trailingBytes},
        {"error code no string", {1, 0, 0, 0}, CodecError::invalidEnvelope},
        {"error message no string", {1, 7, 1, 'e', 1, 0}, CodecError::invalidEnvelope},
        {"error without details", {1, 7, 1, 'e', 0}, CodecError::truncated},
        {"error with trailing bytes", {1, 7, 1, 'e', 0, 0, 0}, CodecError::trailingBytes},
    };
    for (const auto& [name, bytes, error] : envelopes) {
        SCOPED_TRACE(name);
        const auto decoded = codec().decodeEnvelope(bytes);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), error);
    }
}

}  // namespace
}  // namespace lumaris::engine
