/*
 * Picks two strings out of a JSON text with a streaming parser, so that a long message can be
 * routed without paying for its body. Each key event chooses the field that the next value may
 * fill, and the depth counter keeps nested keys out. A callback that returns false ends the parse.
 */
#include "session/file_message_head.hpp"

#include <nlohmann/json.hpp>

namespace lumaris::app {
namespace {

// Follows the parser's events at the top level of the document and stops it once both keys were
// read.
class HeadReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<std::string> type;
    std::optional<std::string> requestId;

    bool null() override { return skipValue(); }
    bool boolean(bool) override { return skipValue(); }
    bool number_integer(number_integer_t) override { return skipValue(); }
    bool number_unsigned(number_unsigned_t) override { return skipValue(); }
    bool number_float(number_float_t, const string_t&) override { return skipValue(); }
    bool binary(binary_t&) override { return skipValue(); }
    bool string(string_t& value) override {
        // The first string wins when a key is repeated. In {"entries":[{"type":"x"}]} the inner
        // key sits at depth 3 and is ignored.
        if (depth_ == 1 && wanted_ != nullptr && !wanted_->has_value()) *wanted_ = std::move(value);
        wanted_ = nullptr;
        // False once both are filled: the rest of the text is not parsed.
        return !(type && requestId);
    }
    bool start_object(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool key(string_t& name) override {
        wanted_ = nullptr;
        if (depth_ == 1 && name == "type") wanted_ = &type;
        if (depth_ == 1 && name == "request_id") wanted_ = &requestId;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool skipValue() {
        wanted_ = nullptr;
        return true;
    }
    bool enter() {
        wanted_ = nullptr;
        ++depth_;
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    std::optional<std::string>* wanted_ = nullptr;
};

}  // namespace

std::optional<FileMessageHead> readFileMessageHead(std::string_view text) {
    HeadReader reader;
    // The result is ignored because a deliberate stop also reports false; what counts is whether a
    // type was read.
    nlohmann::json::sax_parse(text, &reader);
    if (!reader.type) return std::nullopt;
    return FileMessageHead{std::move(*reader.type), std::move(reader.requestId).value_or(std::string())};
}

}  // namespace lumaris::app
