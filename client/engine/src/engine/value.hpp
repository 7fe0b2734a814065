#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumaris::engine {

class Value;

using ByteList = std::vector<std::uint8_t>;
using Int32List = std::vector<std::int32_t>;
using Int64List = std::vector<std::int64_t>;
using Float32List = std::vector<float>;
using Float64List = std::vector<double>;
using ValueList = std::vector<Value>;

// A map that keeps its entries in insertion order, as they travel on the wire. Keys are unique:
// setting an existing key replaces its value in place. Equality compares entries in order.
class ValueMap {
public:
    using Entry = std::pair<Value, Value>;

    ValueMap() = default;
    ValueMap(std::initializer_list<Entry> entries);

    void set(Value key, Value value);
    const Value* find(const Value& key) const;
    const Value* find(std::string_view key) const;
    const Value* find(const char* key) const { return find(std::string_view(key)); }
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Defined below Value, which must be complete first.
    std::size_t size() const;
    bool empty() const;
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;

    friend bool operator==(const ValueMap&, const ValueMap&);

private:
    std::vector<Entry> entries_;
};

// A value of the engine's standard codec. Integers keep the width they were made with (a
// literal `5` is 32-bit); the accessors that read numbers accept both widths. Doubles compare
// equal when both are NaN, so every decoded value equals itself.
class Value {
public:
    using Data = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, ByteList,
                              Int32List, Int64List, Float32List, Float64List, ValueList, ValueMap>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool value) : data_(value) {}
    Value(std::int32_t value) : data_(value) {}
    Value(std::int64_t value) : data_(value) {}
    Value(double value) : data_(value) {}
    Value(const char* value) : data_(std::string(value)) {}
    Value(std::string_view value) : data_(std::string(value)) {}
    Value(std::string value) : data_(std::move(value)) {}
    Value(ByteList value) : data_(std::move(value)) {}
    Value(Int32List value) : data_(std::move(value)) {}
    Value(Int64List value) : data_(std::move(value)) {}
    Value(Float32List value) : data_(std::move(value)) {}
    Value(Float64List value) : data_(std::move(value)) {}
    Value(ValueList value) : data_(std::move(value)) {}
    Value(ValueMap value) : data_(std::move(value)) {}

    const Data& data() const { return data_; }

    bool isNull() const { return holds<std::monostate>(); }
    bool isBool() const { return holds<bool>(); }
    bool isInt32() const { return holds<std::int32_t>(); }
    bool isInt64() const { return holds<std::int64_t>(); }
    bool isInteger() const { return isInt32() || isInt64(); }
    bool isDouble() const { return holds<double>(); }
    bool isNumber() const { return isInteger() || isDouble(); }
    bool isString() const { return holds<std::string>(); }
    bool isBytes() const { return holds<ByteList>(); }
    bool isInt32List() const { return holds<Int32List>(); }
    bool isInt64List() const { return holds<Int64List>(); }
    bool isFloat32List() const { return holds<Float32List>(); }
    bool isFloat64List() const { return holds<Float64List>(); }
    bool isList() const { return holds<ValueList>(); }
    bool isMap() const { return holds<ValueMap>(); }

    std::optional<bool> asBool() const;
    // Either integer width; nothing for a double.
    std::optional<std::int64_t> asInt64() const;
    // Any number, integers converted.
    std::optional<double> asNumber() const;

    // The held container, or nullptr when the value holds something else.
    const std::string* asString() const { return std::get_if<std::string>(&data_); }
    const ByteList* asBytes() const { return std::get_if<ByteList>(&data_); }
    const Int32List* asInt32List() const { return std::get_if<Int32List>(&data_); }
    const Int64List* asInt64List() const { return std::get_if<Int64List>(&data_); }
    const Float32List* asFloat32List() const { return std::get_if<Float32List>(&data_); }
    const Float64List* asFloat64List() const { return std::get_if<Float64List>(&data_); }
    const ValueList* asList() const { return std::get_if<ValueList>(&data_); }
    const ValueMap* asMap() const { return std::get_if<ValueMap>(&data_); }

    // The map entry under a string key; a null value when this is no map or has no such key.
    const Value& get(std::string_view key) const;
    // The map entry under a string key, or nullptr, so that a present null can be told apart.
    const Value* find(std::string_view key) const;

    friend bool operator==(const Value&, const Value&);

private:
    template <typename T>
    bool holds() const {
        return std::holds_alternative<T>(data_);
    }

    Data data_;
};

inline std::size_t ValueMap::size() const {
    return entries_.size();
}
inline bool ValueMap::empty() const {
    return entries_.empty();
}
inline std::vector<ValueMap::Entry>::const_iterator ValueMap::begin() const {
    return entries_.begin();
}
inline std::vector<ValueMap::Entry>::const_iterator ValueMap::end() const {
    return entries_.end();
}

}  // namespace lumaris::engine
