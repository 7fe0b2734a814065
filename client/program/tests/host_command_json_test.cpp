/*
 * Pins down the JSON exchanged with the native host, in both directions. Encoding turns a method
 * name and an argument map into one request string, and decoding turns the answer text back into a
 * map of engine values. Both return either a value or an error text, and the tests compare those
 * texts because callers can see them. Size limits are tested at the limit and one byte above it,
 * so that an off-by-one in either direction shows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "host_command_json.hpp"
#include "value_printer.hpp"

namespace lumaris::program {
namespace {

using engine::Value;
using engine::ValueList;
using engine::ValueMap;

// A map whose request JSON is exactly `size` bytes long.
ValueMap argumentsOfRequestSize(std::size_t size) {
    // The frame with an empty x is 39 bytes long, and each 'a' adds exactly one byte because it
    // needs no escaping; a size of 100 therefore takes 61 of them. The size must be at least 39,
    // and the result holds only for the method "probe".
    const std::string frame = R"({"arguments":{"x":""},"method":"probe"})";
    return {{"x", std::string(size - frame.size(), 'a')}};
}

TEST(HostCommandJson, TheRequestCarriesTheMethodAndTheArgumentsUnchanged) {
    EXPECT_EQ(encodeHostCommand("start", {}), R"({"arguments":{},"method":"start"})");
    const ValueMap arguments{
        {"abi_version", 2},
        {"query", ValueMap{{"uniqueid", "0123"}, {"rikey", ""}}},
        {"big", std::int64_t{1} << 40},
        {"ratio", 0.5},
        {"list", ValueList{true, nullptr, "a"}},
    };
    // Keys come out in alphabetical order at each level, whatever order they were given in:
    // "rikey" precedes "uniqueid" here. 1 << 40 needs more than 32 bits and must still be written
    // as a plain integer.
    EXPECT_EQ(encodeHostCommand("control", arguments),
              R"({"arguments":{"abi_version":2,"big":1099511627776,"list":[true,null,"a"],"query":{"rikey":"",)"
              R"("uniqueid":"0123"},"ratio":0.5},"method":"control"})");
}

TEST(HostCommandJson, ArgumentsThatJsonCannotCarryOrThatAreTooLongAreRefused) {
    const std::string invalid = "Invalid macOS GameStream host arguments";
    const std::string tooLong = "Could not encode macOS GameStream host command";
    // Typed lists are refused even though their numbers would fit in JSON. The infinity and the
    // integer key sit one level down, so a check of the top-level values alone would miss them.
    const struct {
        const char* name;
        ValueMap arguments;
        std::string error;
    } cases[] = {
        {"bytes", {{"key", engine::ByteList{1, 2}}}, invalid},
        {"typed integers", {{"ids", engine::Int32List{1}}}, invalid},
        {"typed doubles", {{"ratios", engine::Float64List{1.0}}}, invalid},
        {"not a number", {{"ratio", std::nan("")}}, invalid},
        {"infinity", {{"nested", ValueList{std::numeric_limits<double>::infinity()}}}, invalid},
        {"a nested key that is no text", {{"query", ValueMap{{Value(1), "x"}}}}, invalid},
        {"one byte above the limit", argumentsOfRequestSize(kMaxHostCommandBytes + 1), tooLong},
    };
    for (const auto& c : cases) {
        const auto encoded = encodeHostCommand("probe", c.arguments);
        ASSERT_FALSE(encoded.has_value()) << c.name;
        EXPECT_EQ(encoded.error(), c.error) << c.name;
    }
    const auto atLimit = encodeHostCommand("probe", argumentsOfRequestSize(kMaxHostCommandBytes));
    ASSERT_TRUE(atLimit.has_value());
    EXPECT_EQ(atLimit->size(), kMaxHostCommandBytes);

    // The byte 0xff never occurs in UTF-8. Here the JSON library's own message is passed on
    // instead of one of the two fixed texts, so only its stable beginning is compared.
    const auto notUtf8 = encodeHostCommand("probe", {{"name", "\xff"}});
    ASSERT_FALSE(notUtf8.has_value());
    EXPECT_TRUE(notUtf8.error().starts_with("[json.exception.type_error.316]")) << notUtf8.error();
}

TEST(HostCommandJson, TheAnswerBecomesAMapWithTheNarrowestIntegers) {
    const auto answer = decodeHostAnswer(
        R"({"success":true,"port":47989,"expires_at_ms":1715500000000,"huge":18446744073709551615,)"
        R"("generation":2.5,"error":null,"addresses":["192.0.2.2:47989"],"udp_candidates":{"video":[]}})");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const Value map(*answer);
    EXPECT_EQ(map.get("success"), Value(true));
    // Integers take the smallest type that holds them: 47989 fits in 32 bits, 1715500000000 needs
    // 64, and 18446744073709551615 exceeds a signed 64-bit integer and becomes a double.
    EXPECT_TRUE(map.get("port").isInt32());
    EXPECT_EQ(map.get("expires_at_ms"), Value(std::int64_t{1715500000000}));
    EXPECT_EQ(map.get("huge"), Value(18446744073709551615.0));
    EXPECT_EQ(map.get("generation"), Value(2.5));
    EXPECT_TRUE(map.find("error")->isNull());
    EXPECT_EQ(map.get("addresses"), Value(ValueList{"192.0.2.2:47989"}));
    EXPECT_EQ(map.get("udp_candidates"), Value(ValueMap{{"video", ValueList{}}}));
}

TEST(HostCommandJson, AnAnswerThatIsNoBoundedUtf8ObjectIsMalformed) {
    const std::string malformed = "Malformed native macOS GameStream host response";
    // Spaces after the object are still valid JSON, so padding changes nothing but the length.
    const auto padded = [](std::size_t size) {
        std::string text = R"({"success":true})";
        text.append(size - text.size(), ' ');
        return text;
    };
    const auto nested = [](int depth) { return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
    // In the UTF-8 cases, 0xc3 opens a two-byte sequence that "(" cannot continue, and ed a0 80
    // spells the surrogate U+D800, which UTF-8 forbids. The accepted depth of 60 below and the
    // refused 80 bracket the nesting limit without fixing its exact value.
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"one byte above the limit", padded(kMaxHostAnswerBytes + 1), malformed},
        {"an array", "[1,2]", malformed},
        {"a string", R"("ok")", malformed},
        {"not UTF-8", "{\"error\":\"\xc3(\"}", malformed},
        {"an encoded surrogate", "{\"error\":\"\xed\xa0\x80\"}", malformed},
        {"deeper than the channel carries", nested(80), malformed},
    };
    for (const auto& c : cases) {
        const auto decoded = decodeHostAnswer(c.text);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error(), c.error) << c.name;
    }
    EXPECT_TRUE(decodeHostAnswer(padded(kMaxHostAnswerBytes)).has_value());
    EXPECT_TRUE(decodeHostAnswer(nested(60)).has_value());

    // Broken syntax keeps the parser's message, unlike the answers above, which all get the fixed
    // text.
    const auto syntax = decodeHostAnswer(R"({"success":tru})");
    ASSERT_FALSE(syntax.has_value());
    EXPECT_TRUE(syntax.error().starts_with("[json.exception.parse_error.101]")) << syntax.error();
}

}  // namespace
}  // namespace lumaris::program
