#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumaris::native {

// Why a configuration or command document was refused. Callers only ever see a failure
// value; the kinds keep the reasons apart for tests.
enum class DocumentError { Malformed, DuplicateKey, UnknownKey, MissingKey, WrongType, OutOfRange, UnknownCommand };

struct JsonNull {};
// A value below the second level, kept only as a marker: no document here uses one.
struct JsonNested {};
// The sign is kept apart so that -0 reads as 0 and negative values as out of range.
struct JsonInteger {
    bool negative = false;
    std::uint64_t magnitude = 0;
};
using JsonScalar = std::variant<JsonNull, bool, JsonInteger, double, std::string>;
using JsonValue = std::variant<JsonScalar, std::vector<JsonScalar>, JsonNested>;

struct JsonMember {
    std::string key;  // empty for the elements of a top-level array
    JsonValue value;
};

struct FlatJsonDocument {
    bool is_array = false;
    std::vector<JsonMember> members;
};

// Reads one JSON object or array whose members are scalars or arrays of scalars, with a SAX
// handler so that what a DOM read would let pass is refused: a repeated key of the top-level
// object, malformed text and anything but whitespace after the value.
std::expected<FlatJsonDocument, DocumentError> read_flat_json(std::string_view text);

// An integer 0..maximum; WrongType for anything but an integer, OutOfRange outside the range.
std::expected<std::uint64_t, DocumentError> unsigned_in(const JsonScalar& scalar, std::uint64_t maximum);
std::expected<std::uint64_t, DocumentError> unsigned_in(const JsonValue& value, std::uint64_t maximum);
const std::string* string_of(const JsonValue& value);
bool is_null(const JsonValue& value);

}  // namespace lumaris::native
