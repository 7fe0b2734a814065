/*
 * Prepares text for XML replies: one function escapes markup characters, the other cleans an
 * encoder name. The cleaning does not escape, so a name that goes into XML needs both.
 */
#include "gamestream_protocol/xml_text.hpp"

#include "unicode_text.hpp"

namespace lumaris::service {

namespace {

constexpr std::size_t kMaxEncoderNameCharacters = 128;
constexpr char32_t kReplacementCharacter = 0xfffd;

}  // namespace

// One pass over the input, so the ampersands of entities just written are not escaped again: "a<b"
// becomes "a&lt;b".
std::string xml_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&apos;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string sanitize_encoder_name(std::string_view name) {
    const std::string_view trimmed = unicode::trim_white_space(name);
    std::string sanitized;
    std::size_t kept = 0;
    // The limit counts code points, not bytes, and dropped control characters do not use it up.
    for (std::size_t offset = 0; offset < trimmed.size() && kept < kMaxEncoderNameCharacters;) {
        const auto code_point = unicode::decode_at(trimmed, offset);
        // An undecodable byte advances by one, so the loop always moves on and can pick up valid
        // text right after it.
        offset += code_point ? code_point->length : 1;
        const char32_t value = code_point ? code_point->value : kReplacementCharacter;
        if (unicode::is_control(value)) continue;
        unicode::append_utf8(sanitized, value);
        ++kept;
    }
    return sanitized;
}

}  // namespace lumaris::service
