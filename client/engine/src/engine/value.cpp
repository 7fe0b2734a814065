/*
 * Implements entry lookup, number access and equality for codec values. Comparing two values
 * checks the held type first, then the contents, descending into lists and maps through the same
 * operator. ValueMap::set() and the find() that takes a Value match keys with that operator, so a
 * change to equality also changes which keys count as duplicates.
 */
#include "engine/value.hpp"

#include <algorithm>
#include <cmath>

namespace lumaris::engine {

namespace {

bool sameNumber(double a, double b) {
    // NaN differs from itself under ==, hence the second test; 0.0 and -0.0 still compare equal.
    return a == b || (std::isnan(a) && std::isnan(b));
}

template <typename T>
bool sameNumbers(const std::vector<T>& a, const std::vector<T>& b) {
    return std::ranges::equal(a, b, [](T x, T y) { return sameNumber(x, y); });
}

}  // namespace

ValueMap::ValueMap(std::initializer_list<Entry> entries) {
    // Going through set() keeps keys unique: {{"a", 1}, {"b", 2}, {"a", 3}} becomes a = 3, b = 2.
    for (const auto& [key, value] : entries) set(key, value);
}

void ValueMap::set(Value key, Value value) {
    for (auto& entry : entries_) {
        // Key types must match too: a 32-bit 5 and a 64-bit 5 are two entries.
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

const Value* ValueMap::find(const Value& key) const {
    for (const auto& [entryKey, value] : entries_) {
        if (entryKey == key) return &value;
    }
    return nullptr;
}

const Value* ValueMap::find(std::string_view key) const {
    for (const auto& [entryKey, value] : entries_) {
        const auto* text = entryKey.asString();
        // Entries with non-string keys are passed over.
        if (text != nullptr && *text == key) return &value;
    }
    return nullptr;
}

bool operator==(const ValueMap& a, const ValueMap& b) {
    return a.entries_ == b.entries_;
}

std::optional<bool> Value::asBool() const {
    if (const auto* value = std::get_if<bool>(&data_)) return *value;
    return std::nullopt;
}

std::optional<std::int64_t> Value::asInt64() const {
    if (const auto* value = std::get_if<std::int32_t>(&data_)) return *value;
    if (const auto* value = std::get_if<std::int64_t>(&data_)) return *value;
    return std::nullopt;
}

std::optional<double> Value::asNumber() const {
    if (const auto* value = std::get_if<double>(&data_)) return *value;
    // Above 2^53 the conversion can round: 9007199254740993 becomes 9007199254740992.
    if (const auto integer = asInt64()) return static_cast<double>(*integer);
    return std::nullopt;
}

const Value& Value::get(std::string_view key) const {
    // Static, so the returned reference stays valid after the call.
    static const Value null;
    const auto* value = find(key);
    return value != nullptr ? *value : null;
}

const Value* Value::find(std::string_view key) const {
    const auto* map = asMap();
    return map != nullptr ? map->find(key) : nullptr;
}

bool operator==(const Value& a, const Value& b) {
    // Past this check std::get below finds the alternative it asks for, since b holds the same one
    // as a.
    if (a.data_.index() != b.data_.index()) return false;
    return std::visit(
        [&b]<typename T>(const T& value) {
            const auto& other = std::get<T>(b.data_);
            if constexpr (std::is_same_v<T, double>) {
                return sameNumber(value, other);
            } else if constexpr (std::is_same_v<T, Float32List> || std::is_same_v<T, Float64List>) {
                return sameNumbers(value, other);
            } else {
                return value == other;
            }
        },
        a.data_);
}

}  // namespace lumaris::engine
