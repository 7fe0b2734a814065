/*
 * Reads JSON text into a flat list of members in one SAX pass, without building a tree. The parser
 * calls the handler for each value and bracket, and depth_ decides where a value goes: at 1 it is
 * a member, at 2 an element of a member's array, and anything deeper is dropped. A handler that
 * returns false stops the parse, and finish() turns the recorded reason into the result. The
 * functions after the reader then check the type and range of single values.
 */
#include "gamestream_video_receiver/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <unordered_set>

namespace lumaris::native {

namespace {

// Good for one parse only: the state is never reset, and finish() moves the document out.
class FlatJsonReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return scalar(JsonNull{}); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t value) override {
        // Subtracting in unsigned arithmetic gives the right magnitude even for
        // -9223372036854775808, whose negation does not fit a signed 64-bit integer.
        const auto magnitude =
            value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
        return scalar(JsonInteger{.negative = value < 0, .magnitude = magnitude});
    }
    bool number_unsigned(number_unsigned_t value) override { return scalar(JsonInteger{.magnitude = value}); }
    // A number such as 1.0 stays a double, so unsigned_in refuses it as WrongType even though its
    // value is whole.
    bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
    bool string(string_t& value) override { return scalar(std::move(value)); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        // Only keys of the top-level object are checked and kept. Keys further down are ignored,
        // repeated ones included, because their object is stored as a JsonNested marker.
        if (depth_ == 1) {
            if (!keys_.insert(name).second) {
                error_ = DocumentError::DuplicateKey;
                return false;
            }
            pending_key_ = std::move(name);
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        error_ = DocumentError::Malformed;
        return false;
    }

    std::expected<FlatJsonDocument, DocumentError> finish(bool parsed) {
        // A parse stopped with no recorded reason counts as Malformed.
        if (!parsed) return std::unexpected(error_.value_or(DocumentError::Malformed));
        if (!top_level_seen_) return std::unexpected(DocumentError::WrongType);
        return std::move(document_);
    }

private:
    bool scalar(JsonScalar value) {
        if (depth_ == 0) {  // a bare scalar is no document of ours
            error_ = DocumentError::WrongType;
            return false;
        }
        if (depth_ == 1) {
            add_member(std::move(value));
        } else if (depth_ == 2 && in_flat_array_) {
            // in_flat_array_ is true only while the last member holds a vector, so this get cannot
            // throw.
            std::get<std::vector<JsonScalar>>(document_.members.back().value).push_back(std::move(value));
        }
        return true;
    }

    // Example: in {"a":[1,[2]]} the outer array gives member a an empty vector and 1 is added to
    // it. The inner array then turns the whole member into JsonNested, and 2 is dropped.
    bool open(bool is_array) {
        if (depth_ == 0) {
            top_level_seen_ = true;
            document_.is_array = is_array;
        } else if (depth_ == 1) {
            if (is_array) {
                add_member(std::vector<JsonScalar>{});
                in_flat_array_ = true;
            } else {
                add_member(JsonNested{});
            }
        } else if (depth_ == 2 && in_flat_array_) {
            document_.members.back().value = JsonNested{};
            // The vector is gone, so later elements of this array must not be added to it.
            in_flat_array_ = false;
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        // Back at depth 1 the member's array has ended, and the next value is a member of its own.
        if (depth_ == 1) in_flat_array_ = false;
        return true;
    }

    void add_member(JsonValue value) {
        // Moving the key out is fine because key() sets it again before the next member of an
        // object.
        document_.members.push_back({document_.is_array ? std::string() : std::move(pending_key_), std::move(value)});
    }

    FlatJsonDocument document_;
    std::unordered_set<std::string> keys_;
    std::string pending_key_;
    // Number of objects and arrays now open.
    std::size_t depth_ = 0;
    bool in_flat_array_ = false;
    bool top_level_seen_ = false;
    std::optional<DocumentError> error_;
};

const JsonScalar* scalar_of(const JsonValue& value) {
    return std::get_if<JsonScalar>(&value);
}

}  // namespace

std::expected<FlatJsonDocument, DocumentError> read_flat_json(std::string_view text) {
    FlatJsonReader reader;
    try {
        // Comments in the text are refused as malformed.
        const bool parsed = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                                      /*strict=*/true, /*ignore_comments=*/false);
        return reader.finish(parsed);
    } catch (const std::exception&) {
        return std::unexpected(DocumentError::Malformed);
    }
}

std::expected<std::uint64_t, DocumentError> unsigned_in(const JsonScalar& scalar, std::uint64_t maximum) {
    const auto* integer = std::get_if<JsonInteger>(&scalar);
    if (integer == nullptr) return std::unexpected(DocumentError::WrongType);
    // With a maximum of 65535, 70000 is out of range, and so is -5 although its magnitude would
    // fit.
    if ((integer->negative && integer->magnitude != 0) || integer->magnitude > maximum) {
        return std::unexpected(DocumentError::OutOfRange);
    }
    return integer->magnitude;
}

std::expected<std::uint64_t, DocumentError> unsigned_in(const JsonValue& value, std::uint64_t maximum) {
    const auto* scalar = scalar_of(value);
    if (scalar == nullptr) return std::unexpected(DocumentError::WrongType);
    return unsigned_in(*scalar, maximum);
}

// The pointer leads into `value` and is valid only while that value lives unchanged; null means it
// is not a string.
const std::string* string_of(const JsonValue& value) {
    const auto* scalar = scalar_of(value);
    return scalar == nullptr ? nullptr : std::get_if<std::string>(scalar);
}

bool is_null(const JsonValue& value) {
    const auto* scalar = scalar_of(value);
    return scalar != nullptr && std::holds_alternative<JsonNull>(*scalar);
}

}  // namespace lumaris::native
