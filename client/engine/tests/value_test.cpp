/*
 * Checks the Value type that the codecs read and write: which accessors answer for which held
 * type, when two values are equal, and how map entries are found and replaced. A mismatch shows as
 * nullopt, a null pointer or a null Value, depending on the accessor.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/value.hpp"
#include "value_printer.hpp"

namespace lumaris::engine {
namespace {

TEST(Value, NumberAccessorsAcceptWhatTheyCanRepresent) {
    EXPECT_EQ(Value(7).asInt64(), 7);
    // 2 to the power of 40 exceeds 32 bits, so a cut to int32 on the way would show.
    EXPECT_EQ(Value(std::int64_t{1} << 40).asInt64(), std::int64_t{1} << 40);
    EXPECT_EQ(Value(7.0).asInt64(), std::nullopt) << "a double is no integer";
    EXPECT_EQ(Value(true).asInt64(), std::nullopt);
    EXPECT_EQ(Value(7).asNumber(), 7.0);
    EXPECT_EQ(Value(2.5).asNumber(), 2.5);
    EXPECT_EQ(Value("7").asNumber(), std::nullopt);
    EXPECT_EQ(Value(false).asBool(), false);
    EXPECT_EQ(Value(0).asBool(), std::nullopt);
    EXPECT_TRUE(Value(1).isInteger() && Value(std::int64_t{1}).isInteger() && Value(1.0).isNumber());
    EXPECT_EQ(Value(1).asString(), nullptr);
    EXPECT_EQ(*Value("text").asString(), "text");
}

TEST(Value, EqualityIsByTypeAndContent) {
    EXPECT_NE(Value(5), Value(std::int64_t{5})) << "integer widths are kept apart";
    EXPECT_NE(Value(ByteList{1}), Value(Int32List{1}));
    EXPECT_NE(Value(), Value(false));
    // Plain floating-point comparison makes NaN unequal to itself, so Value needs its own rule;
    // the codec round trips with NaN rely on it.
    EXPECT_EQ(Value(std::numeric_limits<double>::quiet_NaN()), Value(std::nan("")));
    EXPECT_EQ(Value(Float32List{std::nanf("")}), Value(Float32List{std::nanf("")}));
    EXPECT_EQ(Value(ValueList{Value(1), Value("a")}), Value(ValueList{Value(1), Value("a")}));
    EXPECT_NE(Value(ValueMap{{"a", 1}, {"b", 2}}), Value(ValueMap{{"b", 2}, {"a", 1}})) << "entry order counts";
}

TEST(Value, MapEntriesAreReadByStringKey) {
    ValueMap map{{"width", 1920}, {"codec", "h264"}, {"display", Value()}};
    // Replaces the first entry, while the integer key below adds one, so three entries become
    // four.
    map.set("width", 1280);
    map.set(Value(3), "three");
    ASSERT_EQ(map.size(), 4u);
    EXPECT_EQ(map.begin()->second, Value(1280)) << "replacing keeps the entry's place";
    const Value arguments(map);
    EXPECT_EQ(arguments.get("width").asInt64(), 1280);
    EXPECT_EQ(*arguments.get("codec").asString(), "h264");
    // Through get, a missing key and a stored null look the same; find tells them apart with a
    // null pointer for the missing one.
    EXPECT_TRUE(arguments.get("missing").isNull());
    EXPECT_EQ(arguments.find("missing"), nullptr);
    ASSERT_NE(arguments.find("display"), nullptr) << "a present null is found";
    EXPECT_TRUE(arguments.find("display")->isNull());
    EXPECT_EQ(*map.find(Value(3)), Value("three"));
    // The key is the integer 3, and keys compare by type as well, so the text 3 does not match.
    EXPECT_EQ(map.find("3"), nullptr);
    EXPECT_TRUE(Value(ValueList{}).get("width").isNull()) << "no map, no entry";
}

}  // namespace
}  // namespace lumaris::engine
