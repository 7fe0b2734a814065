/*
 * Converts between the typed commands and responses and the JSON bodies of the messages. Encoding
 * visits the command and dumps compact JSON. Decoding goes by the shape of the parsed value: a
 * string is looked up as a bare kind, an object with a single key is read as a kind with fields.
 * Bad input comes back as an error text, and a response is handed out once all its fields have
 * passed.
 */
#include "service_client/service_protocol.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace lumaris::native::service_protocol {
namespace {

using Json = nlohmann::json;

// Joins several lambdas into one callable for std::visit; a Command alternative that no lambda
// accepts then fails to compile.
template <typename... Kinds>
struct Overloaded : Kinds... {
    using Kinds::operator()...;
};
// clang 16 does not yet deduce an aggregate's template arguments by itself.
template <typename... Kinds>
Overloaded(Kinds...) -> Overloaded<Kinds...>;

// Reads one required field of a kind; the first failure is kept.
class Fields {
public:
    // Keeps a reference and a view, so the object and the kind's name must outlive the reader.
    Fields(const Json& object, std::string_view kind) : object_(object), kind_(kind) {}

    template <typename Unsigned>
    Unsigned number(const char* key) {
        const Json* value = find(key);
        if (value == nullptr) return 0;
        // The type test comes first, so get() sees an unsigned integer. For a 32-bit field
        // 4294967295 passes, while 4294967296, -1 and 30.0 are refused.
        const bool in_range =
            value->is_number_unsigned() && value->get<std::uint64_t>() <= std::numeric_limits<Unsigned>::max();
        if (!in_range) {
            wrong(key);
            // A placeholder that lets the remaining fields be read; error() tells it from a real
            // zero.
            return 0;
        }
        return static_cast<Unsigned>(value->get<std::uint64_t>());
    }
    bool flag(const char* key) {
        const Json* value = find(key);
        if (value == nullptr) return false;
        if (!value->is_boolean()) {
            wrong(key);
            return false;
        }
        return value->get<bool>();
    }
    std::string text(const char* key) {
        const Json* value = find(key);
        if (value == nullptr) return {};
        if (!value->is_string()) {
            wrong(key);
            return {};
        }
        return value->get<std::string>();
    }

    const std::string& error() const { return error_; }

private:
    // The pointer leads into the object itself, and null means the error has been noted.
    const Json* find(const char* key) {
        const auto found = object_.find(key);
        if (found != object_.end()) return &*found;
        if (error_.empty()) error_ = "missing field `" + std::string(key) + "` in " + std::string(kind_);
        return nullptr;
    }
    void wrong(const char* key) {
        if (error_.empty()) error_ = "invalid type for field `" + std::string(key) + "` in " + std::string(kind_);
    }

    const Json& object_;
    std::string_view kind_;
    std::string error_;
};

std::expected<Response, std::string> decode_bare(const std::string& name) {
    if (name == "CaptureStopped") return CaptureStopped{};
    if (name == "NoFrame") return NoFrame{};
    if (name == "Pong") return Pong{};
    return std::unexpected("unknown variant `" + name + "`");
}

// A kind without fields is unknown here, so {"Pong":{}} is refused although "Pong" decodes.
std::expected<Response, std::string> decode_fields(const std::string& kind, const Json& value) {
    if (!value.is_object()) return std::unexpected("invalid type: expected the fields of " + kind);
    Fields fields(value, kind);
    Response response;
    if (kind == "CaptureStarted") {
        // Braces evaluate their elements from left to right, so with both fields bad the error
        // names width.
        response = CaptureStarted{fields.number<std::uint32_t>("width"), fields.number<std::uint32_t>("height")};
    } else if (kind == "Frame") {
        response = Frame{fields.number<std::uint32_t>("width"), fields.number<std::uint32_t>("height"),
                         fields.number<std::uint32_t>("stride"), fields.number<std::uint64_t>("timestamp_us"),
                         fields.number<std::uint32_t>("data_len")};
    } else if (kind == "Error") {
        response = Error{fields.text("message")};
    } else if (kind == "Status") {
        const bool capturing = fields.flag("capturing");
        response = Status{capturing, fields.number<std::uint32_t>("width"), fields.number<std::uint32_t>("height")};
    } else {
        return std::unexpected("unknown variant `" + kind + "`");
    }
    // Checked before the response leaves, because a failed field has left a zero, false or empty
    // text in it.
    if (!fields.error().empty()) return std::unexpected(fields.error());
    return response;
}

}  // namespace

std::string encode(const Command& command) {
    return std::visit(Overloaded{
                          [](const StartCapture& start) {
                              return Json{{"StartCapture", {{"fps", start.fps}}}}.dump();
                          },
                          [](const StopCapture&) { return Json("StopCapture").dump(); },
                      },
                      command);
}

std::expected<Response, std::string> decode(std::string_view body) {
    Json json;
    try {
        json = Json::parse(body);
    } catch (const Json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    if (json.is_string()) return decode_bare(json.get<std::string>());
    // The size test also guarantees that begin() refers to a member; {} and objects with two keys
    // are refused.
    if (json.is_object() && json.size() == 1) return decode_fields(json.begin().key(), json.begin().value());
    return std::unexpected("invalid type: expected a variant");
}

}  // namespace lumaris::native::service_protocol
