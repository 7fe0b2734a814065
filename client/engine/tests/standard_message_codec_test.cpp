/*
 * Checks the binary form of single values: a type byte, then, depending on the kind, a size,
 * padding that aligns numbers, and the contents. Round trips prove that values survive, and fixed
 * byte tables pin the layout itself, which a round trip cannot do, since encoder and decoder could
 * change together. Other tests hand the decoder bytes it must accept or refuse. The tests share no
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/standard_message_codec.hpp"
#include "value_printer.hpp"

namespace lumaris::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct RoundTrip {
    const char* name;
    Value value;
};

// Wraps lists and maps in turn: nested(0) is [0] and nested(1) is [1, {"inner": [0]}]. Each
// further step adds a map and a list, so nested(20) is 41 containers deep, below the limit of 64
// that the nesting tests check.
ValueList nested(int depth) {
    ValueList list{Value(depth)};
    if (depth > 0) list.push_back(ValueMap{{"inner", nested(depth - 1)}});
    return list;
}

// Lengths 253 and 254, like 65535 and 65536, sit on either side of a change in how the size is
// written. The int64 7 would also fit an int32, so it shows whether the width is kept. The NaN
// cases can pass only because Value equality treats NaN as equal to NaN.
std::vector<RoundTrip> roundTrips() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {
        {"null", Value()},
        {"true", Value(true)},
        {"false", Value(false)},
        {"int32 min", Value(std::numeric_limits<std::int32_t>::min())},
        {"int32 max", Value(std::numeric_limits<std::int32_t>::max())},
        {"int64 min", Value(std::numeric_limits<std::int64_t>::min())},
        {"int64 small", Value(std::int64_t{7})},
        {"double", Value(-1234.5678)},
        {"negative zero", Value(-0.0)},
        {"infinity", Value(std::numeric_limits<double>::infinity())},
        {"nan", Value(nan)},
        {"empty string", Value("")},
        {"utf8 string", Value("Grüße, 오류 내용")},
        {"string 253", Value(std::string(253, 'a'))},
        {"string 254", Value(std::string(254, 'b'))},
        {"string 65535", Value(std::string(65535, 'c'))},
        {"string 65536", Value(std::string(65536, 'd'))},
        {"empty bytes", Value(ByteList{})},
        {"bytes", Value(ByteList{0, 1, 254, 255})},
        {"bytes 65536", Value(ByteList(65536, 0x5a))},
        {"int32 list", Value(Int32List{-1, 0, std::numeric_limits<std::int32_t>::max()})},
        {"int64 list", Value(Int64List{std::numeric_limits<std::int64_t>::min(), 1})},
        {"float32 list", Value(Float32List{1.5f, -0.25f, std::numeric_limits<float>::quiet_NaN()})},
        {"float64 list", Value(Float64List{3.25, nan, -1e300})},
        {"empty typed list", Value(Int64List{})},
        {"empty list", Value(ValueList{})},
        {"empty map", Value(ValueMap{})},
        {"list of 300", Value(ValueList(300, Value(true)))},
        {"mixed list", Value(ValueList{Value(), Value(1), Value("x"), Value(2.5), Value(ByteList{9})})},
        {"map with any keys",
         Value(ValueMap{{Value(1), Value("one")}, {Value(), Value(false)}, {Value(ValueList{}), Value(2.0)}})},
        {"nested", Value(nested(20))},
        {"telemetry", Value(ValueMap{{"frameIndex", Value(std::int64_t{4294967295})},
                                     {"framePublished", Value(true)},
                                     {"decodedBytes", Value(3110400)},
                                     {"queueUs", Value(0)}})},
    };
}

TEST(StandardMessageCodec, EveryKindOfValueSurvivesARoundTrip) {
    for (const auto& [name, value] : roundTrips()) {
        SCOPED_TRACE(name);
        const auto encoded = StandardMessageCodec::encode(value);
        const auto decoded = StandardMessageCodec::decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << message(decoded.error());
        EXPECT_EQ(*decoded, value);
        EXPECT_EQ(decoded->data().index(), value.data().index()) << "the integer width and list kind are kept";
    }
}

TEST(StandardMessageCodec, MapsKeepTheirEntryOrder) {
    // The keys are deliberately out of order: a map that sorted them would give a, m, z and fail.
    const Value map(ValueMap{{"z", Value(1)}, {"a", Value(2)}, {"m", Value(3)}});
    const auto decoded = StandardMessageCodec::decode(StandardMessageCodec::encode(map));
    ASSERT_TRUE(decoded.has_value());
    std::vector<std::string> keys;
    // Each key here is a string, so asString gives a pointer that can be dereferenced; for another
    // kind of key it would be null.
    for (const auto& [key, value] : *decoded->asMap()) keys.push_back(*key.asString());
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
}

TEST(StandardMessageCodec, WritesTheKnownLayout) {
    struct Case {
        const char* name;
        Value value;
        Bytes bytes;
    };
    // Padding brings the numbers to a multiple of their size: the double needs seven zeros after
    // its type byte, while a typed list, with type and size first, needs two zeros to reach offset
    // 4 or six to reach offset 8. The empty float64 list is still padded to 8 bytes. Numbers are
    // little-endian, so -2 as int32 is fe ff ff ff.
    const std::vector<Case> cases = {
        {"null", Value(), {0}},
        {"true", Value(true), {1}},
        {"false", Value(false), {2}},
        {"int32", Value(-2), {3, 0xfe, 0xff, 0xff, 0xff}},
        {"int64", Value(std::int64_t{0x0102030405060708}), {4, 8, 7, 6, 5, 4, 3, 2, 1}},
        {"double aligned to 8", Value(1.0), {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
        {"string", Value("hi"), {7, 2, 'h', 'i'}},
        {"bytes", Value(ByteList{0xde, 0xad}), {8, 2, 0xde, 0xad}},
        {"int32 list aligned to 4", Value(Int32List{1}), {9, 1, 0, 0, 1, 0, 0, 0}},
        {"int64 list aligned to 8",
         Value(Int64List{-1}),
         {10, 1, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"float64 list", Value(Float64List{}), {11, 0, 0, 0, 0, 0, 0, 0}},
        {"float32 list", Value(Float32List{1.0f}), {14, 1, 0, 0, 0, 0, 0x80, 0x3f}},
        {"list", Value(ValueList{Value(), Value(true)}), {12, 2, 0, 1}},
        {"map", Value(ValueMap{{"a", Value(1)}}), {13, 1, 7, 1, 'a', 3, 1, 0, 0, 0}},
    };
    for (const auto& [name, value, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(StandardMessageCodec::encode(value), bytes);
        EXPECT_EQ(StandardMessageCodec::decode(bytes), value);
    }
}

TEST(StandardMessageCodec, SizesSwitchEncodingAt254And65536) {
    struct Case {
        std::size_t size;
        Bytes header;
    };
    // A size up to 253 is its own byte. 254 announces a 16-bit size and 255 a 32-bit one, both
    // little-endian, so 254 is written as 254, 254, 0 and 65536 as 255, 0, 0, 1, 0.
    const std::vector<Case> cases = {
        {0, {8, 0}},
        {253, {8, 253}},
        {254, {8, 254, 254, 0}},
        {65535, {8, 254, 0xff, 0xff}},
        {65536, {8, 255, 0, 0, 1, 0}},
    };
    for (const auto& [size, header] : cases) {
        SCOPED_TRACE(size);
        const auto encoded = StandardMessageCodec::encode(Value(ByteList(size, 1)));
        // Stops the test on a wrong length, as the range below could otherwise run past the end of
        // a shorter result.
        ASSERT_EQ(encoded.size(), header.size() + size);
        EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
    }
}

// Padding is counted from the start of the whole message, so it depends on what came before.
TEST(StandardMessageCodec, AlignsTypedListsToTheStartOfTheMessage) {
    for (std::size_t prefix = 0; prefix < 8; ++prefix) {
        SCOPED_TRACE(prefix);
        const Value value(ValueList{Value(std::string(prefix, 'p')), Value(Float64List{2.0}), Value(Int32List{3}),
                                    Value(1.5), Value(Float32List{4.0f})});
        const auto encoded = StandardMessageCodec::encode(value);
        // list header (2), string (2 + prefix), then the float64 list's type and size bytes
        const std::size_t afterSize = 2 + 2 + prefix + 2;
        // Rounds up to a multiple of 8: prefix 0 gives 6, then 8, with two bytes of padding;
        // prefix 2 gives 8 and needs none; prefix 3 gives 9, then 16, with seven. The eight
        // prefixes cover each offset modulo 8.
        const std::size_t elementStart = (afterSize + 7) / 8 * 8;
        ASSERT_GE(encoded.size(), elementStart + 8);
        EXPECT_EQ(encoded[elementStart + 7], 0x40) << "2.0 ends in 0x40 and starts on a multiple of 8";
        for (std::size_t padding = afterSize; padding < elementStart; ++padding) EXPECT_EQ(encoded[padding], 0);
        EXPECT_EQ(StandardMessageCodec::decode(encoded), value);
    }
}

TEST(StandardMessageCodec, ReadsTheOlderLargeIntegerTypeAsAString) {
    // Type byte 5 is followed by a size and characters, so the result is the text 10 and not a
    // number.
    EXPECT_EQ(StandardMessageCodec::decode(Bytes{5, 2, '1', '0'}), Value("10"));
}

TEST(StandardMessageCodec, AcceptsALongerSizeEncodingThanNeeded) {
    // Size 2 fits in one byte, but the decoder also takes it in the 16-bit form, and size 1 in the
    // 32-bit form.
    EXPECT_EQ(StandardMessageCodec::decode(Bytes{7, 254, 2, 0, 'h', 'i'}), Value("hi"));
    EXPECT_EQ(StandardMessageCodec::decode(Bytes{7, 255, 1, 0, 0, 0, 'h'}), Value("h"));
}

TEST(StandardMessageCodec, RefusesMalformedInput) {
    struct Case {
        const char* name;
        Bytes bytes;
        CodecError error;
    };
    Value deep;
    // Puts 65 lists around a null, one more than decode accepts. The encoder still writes them, so
    // the refusal is the decoder's.
    for (int depth = 0; depth < 65; ++depth) deep = Value(ValueList{deep});
    const auto tooDeep = StandardMessageCodec::encode(deep);
    // The huge counts have almost no bytes behind them, so a decoder that reserved room for the
    // claim first would ask for gigabytes. For the int64 list, 4294967295 elements make
    // 34359738360 bytes, which does not fit in 32 bits; its two zeros complete the padding, so
    // only the elements are missing.
    const std::vector<Case> cases = {
        {"empty", {}, CodecError::truncated},
        {"unknown type", {15}, CodecError::unknownType},
        {"type 255", {255}, CodecError::unknownType},
        {"trailing byte", {0, 0}, CodecError::trailingBytes},
        {"short int32", {3, 1, 2}, CodecError::truncated},
        {"short int64", {4, 1, 2, 3, 4, 5, 6, 7}, CodecError::truncated},
        {"double without padding", {6, 0, 0}, CodecError::truncated},
        {"short string", {7, 5, 'a'}, CodecError::truncated},
        {"short 16-bit size", {7, 254, 1}, CodecError::truncated},
        {"short 32-bit size", {8, 255, 1, 0}, CodecError::truncated},
        {"huge list count", {12, 255, 0xff, 0xff, 0xff, 0xff}, CodecError::truncated},
        {"huge map count", {13, 255, 0xff, 0xff, 0xff, 0x7f, 0, 0}, CodecError::truncated},
        {"huge typed list", {10, 255, 0xff, 0xff, 0xff, 0xff, 0, 0}, CodecError::truncated},
        {"typed list without padding", {11, 1}, CodecError::truncated},
        {"short typed list", {9, 2, 0, 0, 1, 0, 0, 0}, CodecError::truncated},
        {"map without value", {13, 1, 0}, CodecError::truncated},
        {"bad element", {12, 1, 99}, CodecError::unknownType},
        {"nested too deeply", tooDeep, CodecError::nestingTooDeep},
    };
    for (const auto& [name, bytes, error] : cases) {
        SCOPED_TRACE(name);
        const auto decoded = StandardMessageCodec::decode(bytes);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), error) << message(decoded.error());
    }
}

TEST(StandardMessageCodec, AcceptsNestingUpToTheLimit) {
    Value value;
    // 64 lists around a null still decode; together with the 65 refused above, this fixes the
    // limit from both sides.
    for (int depth = 0; depth < 64; ++depth) value = Value(ValueList{value});
    EXPECT_EQ(StandardMessageCodec::decode(StandardMessageCodec::encode(value)), value);
}

}  // namespace
}  // namespace lumaris::engine
