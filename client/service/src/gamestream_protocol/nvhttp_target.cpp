/*
 * Turns a request target into an endpoint and a decoded query. parse_target cuts the target at the
 * first "?", resolves the path, bounds the raw query text and only then decodes it pair by pair.
 * The decoded result goes through validate_query_map, because escapes can produce characters that
 * the raw text doesn't show. The first failing step decides the error, so an unknown path is
 * reported before an oversized query.
 */
#include "gamestream_protocol/nvhttp_target.hpp"

#include <optional>
#include <string>

#include "unicode_text.hpp"

namespace lumaris::service {

namespace {

using ProtocolError = PortableGameStreamProtocolError;
using ProtocolKind = PortableGameStreamProtocolError::Kind;

// Gives 0 to 15, or nothing for a character that is no hexadecimal digit; "b" and "B" both give
// 11.
std::optional<int> hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// Every "%" with its two hexadecimal digits becomes the byte they denote; "+" stays "+".
std::optional<std::string> percent_decode(std::string_view text) {
    std::string decoded;
    // Decoding never lengthens the text, so this capacity suffices and no partly decoded secret is
    // left behind by a reallocation.
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // The index is tested before each read, so a "%" or "%4" at the end of the text fails
        // instead of reading past it. For "%2B" the digits are 2 and 11, which makes byte 43, a
        // literal "+".
        const auto high = i + 1 < text.size() ? hex_value(text[i + 1]) : std::nullopt;
        const auto low = i + 2 < text.size() ? hex_value(text[i + 2]) : std::nullopt;
        if (!high || !low) {
            // The part decoded so far may already hold some of a launch token.
            SecretString::wipe(decoded);
            return std::nullopt;
        }
        decoded += static_cast<char>(*high * 16 + *low);
        // Skips the two digits; the loop's own step skips the "%". A decoded byte is not looked at
        // again, so "%2541" becomes "%41" and not "A".
        i += 2;
    }
    return decoded;
}

bool is_key_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Walks the value one code point at a time and stops at the first invalid sequence or control
// character. An empty value passes.
bool is_clean_value(std::string_view value) {
    for (std::size_t offset = 0; offset < value.size();) {
        const auto code_point = unicode::decode_at(value, offset);
        if (!code_point || unicode::is_control(code_point->value)) return false;
        offset += code_point->length;
    }
    return true;
}

// Splits on "&" and "=" before decoding, so an escaped "%26" or "%3D" stays part of its key or
// value. Only the first "=" separates: "a=b=c" gives the key "a" and the value "b=c". Empty text
// is an empty query, but an empty piece, as after the last "&" in "a=1&", has no "=" and is
// malformed.
std::expected<NvHttpQuery, ProtocolError> parse_query(std::string_view text) {
    NvHttpQuery query;
    if (text.empty()) return query;
    std::size_t start = 0;
    while (true) {
        const std::size_t amp = text.find('&', start);
        const std::string_view piece = text.substr(start, amp == std::string_view::npos ? amp : amp - start);
        // Duplicates end the parse, so the size equals the pieces taken so far, and a 17th piece
        // is refused before it is decoded.
        if (query.size() == kMaxNvHttpQueryPairs) return protocol_failure(ProtocolKind::TooLarge);
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos) return protocol_failure(ProtocolKind::Malformed);
        auto key = percent_decode(piece.substr(0, equals));
        if (!key) return protocol_failure(ProtocolKind::Malformed);
        auto value = percent_decode(piece.substr(equals + 1));
        if (!value) return protocol_failure(ProtocolKind::Malformed);
        const bool text_ok = unicode::is_valid_utf8(*key) && unicode::is_valid_utf8(*value);
        // Keys are compared decoded, so "a=1&%61=2" is a duplicate. Neither bad UTF-8 nor a
        // refused insert moves the value away, so it is wiped here.
        if (!text_ok || !query.insert(std::move(*key), std::move(*value))) {
            SecretString::wipe(*value);
            return protocol_failure(ProtocolKind::Malformed);
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return query;
}

}  // namespace

std::expected<NvHttpEndpoint, ProtocolError> nvhttp_endpoint_for_path(std::string_view path) {
    if (path == "/serverinfo") return NvHttpEndpoint::ServerInfo;
    if (path == "/launch") return NvHttpEndpoint::Launch;
    if (path == "/cancel") return NvHttpEndpoint::Cancel;
    if (path == "/punch") return NvHttpEndpoint::Punch;
    if (path == "/pair") return protocol_failure(ProtocolKind::LegacyPairingDisabled);
    return protocol_failure(ProtocolKind::UnsupportedEndpoint);
}

std::expected<PortableNvHttpRequest, ProtocolError> parse_target(std::string_view target) {
    if (target.empty() || target.find('#') != std::string_view::npos) return protocol_failure(ProtocolKind::Malformed);
    const std::size_t question = target.find('?');
    // Without a "?" the position is npos, and the whole target is the path.
    const std::string_view path = target.substr(0, question);
    const std::string_view query_text =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    const auto endpoint = nvhttp_endpoint_for_path(path);
    if (!endpoint) return std::unexpected(endpoint.error());
    // Counts the text still encoded, with each escape as three bytes, and so limits the work of
    // decoding.
    if (query_text.size() > kMaxNvHttpQueryText) return protocol_failure(ProtocolKind::TooLarge);
    auto query = parse_query(query_text);
    if (!query) return std::unexpected(query.error());
    if (auto valid = validate_query_map(*query); !valid) return std::unexpected(valid.error());
    return PortableNvHttpRequest{.query = std::move(*query), .endpoint = *endpoint};
}

std::expected<void, ProtocolError> validate_query_map(const NvHttpQuery& query) {
    if (query.size() > kMaxNvHttpQueryPairs) return protocol_failure(ProtocolKind::TooLarge);
    std::size_t total = 0;
    for (const auto& [key, value] : query) {
        if (key.empty() || key.size() > kMaxNvHttpQueryKey) return protocol_failure(ProtocolKind::Malformed);
        for (const char c : key) {
            if (!is_key_character(c)) return protocol_failure(ProtocolKind::Malformed);
        }
        if (value.size() > kMaxNvHttpQueryValue || !is_clean_value(value))
            return protocol_failure(ProtocolKind::Malformed);
        // Each pair is already bounded here, so 16 pairs add up to at most 33792 and the sum can't
        // overflow. Four pairs of a 1-byte key and a 2048-byte value pass one by one but total
        // 8196, which is TooLarge.
        total += key.size() + value.size();
    }
    if (total > kMaxNvHttpQueryTotal) return protocol_failure(ProtocolKind::TooLarge);
    return {};
}

}  // namespace lumaris::service
