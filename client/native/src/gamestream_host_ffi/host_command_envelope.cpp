/*
 * Turns one command text into a checked JSON object and a reply object back into text, both within
 * fixed size limits. Reading measures first, parses while watching the nesting, then checks the
 * outer type; each refusal carries a fixed message that failure() can wrap. Values refused after
 * parsing and oversized reply texts are zeroed before they are let go. An accepted command is
 * returned intact, so zeroing it falls to the caller.
 */
#include "gamestream_host_ffi/host_command_envelope.hpp"

#include <cstring>
#include <exception>
#include <vector>

#include "secret_string.hpp"

namespace lumaris::native {

namespace {

using nlohmann::json;

constexpr char kMissingCommand[] = "Missing macOS GameStream host command";
constexpr char kInvalidSize[] = "macOS GameStream host command size is invalid";
constexpr char kMalformed[] = "Malformed macOS GameStream host command JSON";
constexpr char kNotAnObject[] = "macOS GameStream host command must be a JSON object";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::expected<json, std::string> read_host_command(const char* command) {
    if (command == nullptr) return std::unexpected(kMissingCommand);
    // The scan stops one byte past the limit, enough to tell 32768 bytes, accepted, from 32769,
    // refused, without running through a longer text.
    const std::size_t length = strnlen(command, kMaxHostCommandBytes + 1);
    if (length == 0 || length > kMaxHostCommandBytes) return std::unexpected(kInvalidSize);
    const std::string_view text(command, length);
    // The reader would pass over a byte-order mark; only white space may stand before the value.
    if (text.starts_with(kByteOrderMark)) return std::unexpected(kMalformed);

    bool too_deep = false;
    // The parser gives the outermost value depth 0, so an opening at depth 127 is the 128th level
    // and is refused. Returning false would only drop that subtree and let the rest through, hence
    // the flag.
    const json::parser_callback_t depth_limit = [&too_deep](int depth, json::parse_event_t event, json&) {
        const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= kMaxHostCommandDepth) too_deep = true;
        return true;
    };
    json parsed;
    try {
        parsed = json::parse(text, depth_limit, false);
    } catch (const std::exception&) {
        return std::unexpected(kMalformed);
    }
    if (parsed.is_discarded() || too_deep) {
        wipe_json_strings(parsed);
        return std::unexpected(kMalformed);
    }
    if (!parsed.is_object()) {
        wipe_json_strings(parsed);
        return std::unexpected(kNotAnObject);
    }
    return parsed;
}

json failure(std::string_view text) {
    return json{{"error", text}, {"success", false}};
}

std::string write_host_reply(const json& reply) {
    std::string text;
    try {
        // Strict handling throws on invalid UTF-8, so such a reply becomes the fixed fallback.
        text = reply.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception&) {
        return std::string(kUnwritableReply);
    }
    if (text.size() > kMaxHostReplyBytes) {
        service::SecretString::wipe(text);
        return std::string(kUnwritableReply);
    }
    return text;
}

void wipe_json_strings(json& value) {
    // Without recursion: a refused command may nest far deeper than the stack should go.
    std::vector<json*> pending{&value};
    while (!pending.empty()) {
        json* current = pending.back();
        pending.pop_back();
        if (current->is_string()) {
            service::SecretString::wipe(current->get_ref<std::string&>());
        } else if (current->is_structured()) {
            // Elements are neither added nor removed during the walk, so the stored pointers stay
            // valid.
            for (auto& element : *current) pending.push_back(&element);
        }
    }
}

}  // namespace lumaris::native
