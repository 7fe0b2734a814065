/*
 * Writes values as a type byte followed by their data, and reads them back. Writing appends to one
 * growing buffer and recurses into lists and maps; reading moves a single position forward through
 * the input and recurses the same way. Padding is computed from the buffer length on one side and
 * the read position on the other, so both must start at the same point. Each read checks the
 * remaining bytes first, and failures are returned as a CodecError up through the callers.
 */
#include "engine/standard_message_codec.hpp"

#include <bit>
#include <cassert>
#include <limits>
#include <type_traits>

namespace lumaris::engine {

namespace {

// The byte in front of each value. These numbers are the wire format, so changing one breaks the
// exchange with the other side. kLargeInt is read but not written.
enum Type : std::uint8_t {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kLargeInt = 5,
    kFloat64 = 6,
    kString = 7,
    kUint8List = 8,
    kInt32List = 9,
    kInt64List = 10,
    kFloat64List = 11,
    kList = 12,
    kMap = 13,
    kFloat32List = 14,
};

// Deeper input is refused so that a hostile message cannot exhaust the stack.
constexpr int kMaxNesting = 64;

// The unsigned type with as many bits as T, for sizes 2, 4 and 8. Other sizes get 64 bits, and the
// bit_cast then fails to compile.
template <typename T>
using UnsignedOfSize =
    std::conditional_t<sizeof(T) == 2, std::uint16_t, std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;

// Shifts the low byte out first, so the order is little-endian on any host: the int32 258 becomes
// 2, 1, 0, 0.
template <typename T>
void appendScalar(std::vector<std::uint8_t>& out, T value) {
    auto bits = std::bit_cast<UnsignedOfSize<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<std::uint8_t>(bits & 0xff));
        bits >>= 8;
    }
}

// Pads with zeros until the buffer length is a multiple of the alignment. A double as the first
// value has its type byte at 0, zeros at 1 to 7 and its data from 8.
void appendAlignment(std::vector<std::uint8_t>& out, std::size_t alignment) {
    while (out.size() % alignment != 0) out.push_back(0);
}

// Sizes below 254 take one byte; 254 and 255 are markers for a 16-bit or 32-bit size after them.
// So 300 is written as 254, 44, 1, and 70000 as 255, 112, 17, 1, 0.
void appendSize(std::vector<std::uint8_t>& out, std::size_t size) {
    assert(size <= std::numeric_limits<std::uint32_t>::max());
    if (size < 254) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= std::numeric_limits<std::uint16_t>::max()) {
        out.push_back(254);
        appendScalar(out, static_cast<std::uint16_t>(size));
    } else {
        out.push_back(255);
        appendScalar(out, static_cast<std::uint32_t>(size));
    }
}

// The padding comes after the size and is written even for an empty list; readTypedList skips it
// in the same place, so the two must change together.
template <typename T>
void appendTypedList(std::vector<std::uint8_t>& out, Type type, const std::vector<T>& list) {
    out.push_back(type);
    appendSize(out, list.size());
    appendAlignment(out, sizeof(T));
    out.reserve(out.size() + list.size() * sizeof(T));
    for (T element : list) appendScalar(out, element);
}

}  // namespace

std::vector<std::uint8_t> StandardMessageCodec::encode(const Value& value) {
    std::vector<std::uint8_t> out;
    writeValue(out, value);
    return out;
}

std::expected<Value, CodecError> StandardMessageCodec::decode(std::span<const std::uint8_t> bytes) {
    ValueReader reader(bytes);
    auto value = reader.readValue();
    if (value && !reader.atEnd()) return std::unexpected(CodecError::trailingBytes);
    return value;
}

// Appends to what the buffer already holds, which lets the method codec place several values in
// one message.
void writeValue(std::vector<std::uint8_t>& out, const Value& value) {
    std::visit(
        [&out]<typename T>(const T& held) {
            if constexpr (std::is_same_v<T, std::monostate>) {
                out.push_back(kNull);
            } else if constexpr (std::is_same_v<T, bool>) {
                out.push_back(held ? kTrue : kFalse);
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                out.push_back(kInt32);
                appendScalar(out, held);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out.push_back(kInt64);
                appendScalar(out, held);
            } else if constexpr (std::is_same_v<T, double>) {
                out.push_back(kFloat64);
                appendAlignment(out, sizeof(double));
                appendScalar(out, held);
            } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, ByteList>) {
                // Both kinds share one layout, and the size counts bytes, not characters.
                out.push_back(std::is_same_v<T, std::string> ? kString : kUint8List);
                appendSize(out, held.size());
                out.insert(out.end(), held.begin(), held.end());
            } else if constexpr (std::is_same_v<T, Int32List>) {
                appendTypedList(out, kInt32List, held);
            } else if constexpr (std::is_same_v<T, Int64List>) {
                appendTypedList(out, kInt64List, held);
            } else if constexpr (std::is_same_v<T, Float32List>) {
                appendTypedList(out, kFloat32List, held);
            } else if constexpr (std::is_same_v<T, Float64List>) {
                appendTypedList(out, kFloat64List, held);
            } else if constexpr (std::is_same_v<T, ValueList>) {
                out.push_back(kList);
                appendSize(out, held.size());
                for (const auto& element : held) writeValue(out, element);
            } else {
                // A new alternative in Value without its own branch stops the build here instead
                // of being written as a map.
                static_assert(std::is_same_v<T, ValueMap>);
                out.push_back(kMap);
                appendSize(out, held.size());
                for (const auto& [key, entry] : held) {
                    writeValue(out, key);
                    writeValue(out, entry);
                }
            }
        },
        value.data());
}

std::expected<std::uint8_t, CodecError> ValueReader::readByte() {
    if (atEnd()) return std::unexpected(CodecError::truncated);
    return bytes_[position_++];
}

std::expected<std::span<const std::uint8_t>, CodecError> ValueReader::readBytes(std::size_t count) {
    // Compares with what is left rather than adding to the position, which could wrap for a huge
    // count. The position never passes the end, so the subtraction cannot underflow.
    if (count > bytes_.size() - position_) return std::unexpected(CodecError::truncated);
    // A view into the input, not a copy, so it is valid only as long as the message bytes are.
    auto taken = bytes_.subspan(position_, count);
    position_ += count;
    return taken;
}

template <typename T>
std::expected<T, CodecError> ValueReader::readScalar() {
    auto bytes = readBytes(sizeof(T));
    if (!bytes) return std::unexpected(bytes.error());
    UnsignedOfSize<T> bits = 0;
    // Goes from the last byte to the first to undo appendScalar: for the bytes 2, 1 it holds 1,
    // then 1 * 256 + 2 = 258.
    for (std::size_t i = sizeof(T); i-- > 0;) bits = static_cast<UnsignedOfSize<T>>(bits << 8) | (*bytes)[i];
    return std::bit_cast<T>(bits);
}

std::expected<void, CodecError> ValueReader::skipAlignment(std::size_t alignment) {
    // The outer modulo turns a full step into none: with alignment 8, position 2 skips 6 bytes and
    // position 8 skips 0.
    const auto padding = (alignment - position_ % alignment) % alignment;
    if (auto skipped = readBytes(padding); !skipped) return std::unexpected(skipped.error());
    return {};
}

// Mirrors appendSize, but does not insist on the shortest form: 254, 5, 0 is read as 5.
std::expected<std::size_t, CodecError> ValueReader::readSize() {
    auto first = readByte();
    if (!first) return std::unexpected(first.error());
    if (*first < 254) return *first;
    if (*first == 254) return readScalar<std::uint16_t>();
    return readScalar<std::uint32_t>();
}

template <typename T>
std::expected<Value, CodecError> ValueReader::readScalarValue() {
    auto scalar = readScalar<T>();
    if (!scalar) return std::unexpected(scalar.error());
    return Value(*scalar);
}

template <typename T>
std::expected<Value, CodecError> ValueReader::readTypedList() {
    auto count = readSize();
    if (!count) return std::unexpected(count.error());
    if (auto aligned = skipAlignment(sizeof(T)); !aligned) return std::unexpected(aligned.error());
    // Dividing the rest avoids the overflow that multiplying the count could cause. The check
    // comes before the reserve, and it also guarantees that each readScalar in the loop succeeds,
    // so its result is used without a test.
    if (*count > (bytes_.size() - position_) / sizeof(T)) return std::unexpected(CodecError::truncated);
    std::vector<T> list;
    list.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) list.push_back(*readScalar<T>());
    return Value(std::move(list));
}

// The depth is the number of lists and maps around this value.
std::expected<Value, CodecError> ValueReader::readValue(int depth) {
    auto type = readByte();
    if (!type) return std::unexpected(type.error());
    return readValueOfType(*type, depth);
}

std::expected<Value, CodecError> ValueReader::readValueOfType(std::uint8_t type, int depth) {
    switch (type) {
        case kNull:
            return Value();
        case kTrue:
            return Value(true);
        case kFalse:
            return Value(false);
        case kInt32:
            return readScalarValue<std::int32_t>();
        case kInt64:
            return readScalarValue<std::int64_t>();
        case kFloat64:
            if (auto aligned = skipAlignment(sizeof(double)); !aligned) return std::unexpected(aligned.error());
            return readScalarValue<double>();
        // A large integer has the layout of a string and is returned as one, unparsed; writing it
        // again gives kString.
        case kLargeInt:
        case kString:
        case kUint8List: {
            auto size = readSize();
            if (!size) return std::unexpected(size.error());
            auto bytes = readBytes(*size);
            if (!bytes) return std::unexpected(bytes.error());
            if (type == kUint8List) return Value(ByteList(bytes->begin(), bytes->end()));
            return Value(std::string(bytes->begin(), bytes->end()));
        }
        case kInt32List:
            return readTypedList<std::int32_t>();
        case kInt64List:
            return readTypedList<std::int64_t>();
        case kFloat32List:
            return readTypedList<float>();
        case kFloat64List:
            return readTypedList<double>();
        case kList:
        case kMap: {
            // The outermost container has depth 0, so 64 nested ones are accepted and the 65th is
            // refused. Plain values inside the 64th are still read.
            if (depth >= kMaxNesting) return std::unexpected(CodecError::nestingTooDeep);
            auto count = readSize();
            if (!count) return std::unexpected(count.error());
            // Every value takes at least one byte, so a count the rest cannot hold is refused
            // before anything is reserved for it.
            const std::size_t valuesPerEntry = type == kMap ? 2 : 1;
            // With 10 bytes left, a list may claim up to 10 elements and a map up to 5 entries.
            if (*count > (bytes_.size() - position_) / valuesPerEntry) return std::unexpected(CodecError::truncated);
            ValueList list;
            ValueMap map;
            if (type == kList) list.reserve(*count);
            for (std::size_t i = 0; i < *count; ++i) {
                // The list element or, for a map, the key, which may be of any type.
                auto first = readValue(depth + 1);
                if (!first) return first;
                if (type == kList) {
                    list.push_back(std::move(*first));
                    continue;
                }
                auto second = readValue(depth + 1);
                if (!second) return second;
                map.set(std::move(*first), std::move(*second));
            }
            return type == kList ? Value(std::move(list)) : Value(std::move(map));
        }
        default:
            // Without a known type the value's length is unknown too, so it cannot be skipped and
            // the whole read fails.
            return std::unexpected(CodecError::unknownType);
    }
}

}  // namespace lumaris::engine
