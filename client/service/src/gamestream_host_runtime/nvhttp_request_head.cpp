/*
 * Checks a request head strictly before its target reaches parse_target. The closing blank line is
 * cut off, then the request line is split at its two spaces, and each header line goes through
 * check_header, which either refuses it or says whether it is a Host header. The first failure
 * ends the parse, so parse_target runs only on a head that passed every check here.
 */
#include "gamestream_host_runtime/nvhttp_request_head.hpp"

#include <algorithm>
#include <cstdint>

#include "ascii_text.hpp"
#include "gamestream_host_runtime/nvhttp_limits.hpp"
#include "gamestream_protocol/nvhttp_target.hpp"
#include "unicode_text.hpp"

namespace lumaris::service {

namespace {

using ProtocolError = PortableGameStreamProtocolError;
using ProtocolKind = PortableGameStreamProtocolError::Kind;

constexpr std::string_view kLineEnd = "\r\n";

bool is_token_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would compare as negative and
// be refused, while as unsigned it passes.
bool is_field_value_byte(char c) {
    const auto byte = static_cast<std::uint8_t>(c);
    return (byte >= 0x20 || byte == '\t') && byte != 0x7f;
}

std::string_view trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    // Text of blanks alone must return here, because substr throws when its start is npos.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Outcome of one header line: its name counts as a Host header or not.
std::expected<bool, ProtocolError> check_header(std::string_view line) {
    // An empty line here means a blank line before the real end of the head; a leading blank marks
    // a folded continuation line, which is refused too.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return protocol_failure(ProtocolKind::Malformed);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return protocol_failure(ProtocolKind::Malformed);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    // A blank is no token character, so "Host : a" fails on its name. A stray CR or LF inside a
    // value fails as a control byte.
    if (!std::ranges::all_of(name, is_token_character) || !std::ranges::all_of(value, is_field_value_byte)) {
        return protocol_failure(ProtocolKind::Malformed);
    }
    // Either header announces a body, so its presence is enough to refuse the request, even with
    // "Content-Length: 0".
    if (equals_ascii_ignoring_case(name, "Content-Length") || equals_ascii_ignoring_case(name, "Transfer-Encoding")) {
        return protocol_failure(ProtocolKind::Malformed);
    }
    if (!equals_ascii_ignoring_case(name, "Host")) return false;
    if (trim_blanks(value).empty()) return protocol_failure(ProtocolKind::Malformed);
    return true;
}

}  // namespace

std::expected<PortableNvHttpRequest, ProtocolError> parse_nvhttp_request_head(std::string_view head) {
    if (!unicode::is_valid_utf8(head) || head.size() < kNvHttpHeadEnd.size() || !head.ends_with(kNvHttpHeadEnd)) {
        return protocol_failure(ProtocolKind::Malformed);
    }
    // This also removes the line end of the last header, so the last line runs to the end of the
    // text.
    const std::string_view lines = head.substr(0, head.size() - kNvHttpHeadEnd.size());
    const std::size_t request_line_end = lines.find(kLineEnd);
    // Without headers request_line_end is npos: the request line is then the whole text, the loop
    // below is skipped and the missing Host header is refused.
    const std::string_view request_line = lines.substr(0, request_line_end);
    if (request_line.size() > kMaxNvHttpRequestLine) return protocol_failure(ProtocolKind::TooLarge);

    const std::size_t first_space = request_line.find(' ');
    const std::size_t second_space =
        first_space == std::string_view::npos ? first_space : request_line.find(' ', first_space + 1);
    // Exactly two spaces are allowed, and the method and version are matched with their case.
    if (second_space == std::string_view::npos || request_line.find(' ', second_space + 1) != std::string_view::npos ||
        request_line.substr(0, first_space) != "GET" || request_line.substr(second_space + 1) != "HTTP/1.1") {
        return protocol_failure(ProtocolKind::UnsupportedMethod);
    }
    const std::string_view target = request_line.substr(first_space + 1, second_space - first_space - 1);
    if (!std::ranges::all_of(target, [](char c) { return c >= 0x21 && c <= 0x7e; }))
        return protocol_failure(ProtocolKind::Malformed);

    std::size_t hosts = 0;
    // For "GET / HTTP/1.1\r\nHost: a" the first line end is at 14, so the header starts at 16; no
    // further line end is found, and npos ends the loop after that line.
    for (std::size_t start = request_line_end; start != std::string_view::npos;) {
        start += kLineEnd.size();
        const std::size_t end = lines.find(kLineEnd, start);
        const auto is_host = check_header(lines.substr(start, end == std::string_view::npos ? end : end - start));
        if (!is_host) return std::unexpected(is_host.error());
        if (*is_host) ++hosts;
        start = end;
    }
    if (hosts != 1) return protocol_failure(ProtocolKind::Malformed);
    return parse_target(target);
}

}  // namespace lumaris::service
