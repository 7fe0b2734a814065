#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine/codec_error.hpp"
#include "engine/value.hpp"

namespace lumaris::engine {

// The standard message codec's layout. Each value is a type byte followed by its payload:
//   0 null, 1 true, 2 false, 3 int32, 4 int64, 5 (decoded as a string), 6 float64, 7 string,
//   8 uint8 list, 9 int32 list, 10 int64 list, 11 float64 list, 12 list, 13 map, 14 float32 list.
// Numbers are little-endian. Strings, lists and maps start with a size (entry count for maps):
// 0..253 in one byte, 254 then a uint16, 255 then a uint32. A float64 and the elements of a
// typed list are aligned to their element size, counted from the start of the whole buffer, with
// zero padding before them (after the size of a list).
class StandardMessageCodec {
public:
    static std::vector<std::uint8_t> encode(const Value& value);
    // Fails on anything but exactly one well-formed value; never reads outside `bytes`.
    static std::expected<Value, CodecError> decode(std::span<const std::uint8_t> bytes);
};

// Appends a value to a buffer that may already hold other values of the same message.
void writeValue(std::vector<std::uint8_t>& out, const Value& value);

// Reads consecutive values out of one message.
class ValueReader {
public:
    explicit ValueReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::expected<std::uint8_t, CodecError> readByte();
    std::expected<Value, CodecError> readValue() { return readValue(0); }
    bool atEnd() const { return position_ == bytes_.size(); }

private:
    std::expected<Value, CodecError> readValue(int depth);
    std::expected<Value, CodecError> readValueOfType(std::uint8_t type, int depth);
    std::expected<std::size_t, CodecError> readSize();
    std::expected<std::span<const std::uint8_t>, CodecError> readBytes(std::size_t count);
    std::expected<void, CodecError> skipAlignment(std::size_t alignment);
    template <typename T>
    std::expected<T, CodecError> readScalar();
    template <typename T>
    std::expected<Value, CodecError> readScalarValue();
    template <typename T>
    std::expected<Value, CodecError> readTypedList();

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

}  // namespace lumaris::engine
