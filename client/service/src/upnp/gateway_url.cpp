/*
 * Splits a gateway URL into address, port and request target, and gives the authority back as
 * text. The parser cuts from the left: scheme, then fragment, then authority and target. The first
 * part that fails its check ends the parse with nothing, so a caller never gets a half-filled
 * result.
 */
#include "upnp/gateway_url.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace lumaris::service::upnp {

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Refuses spaces and control characters, which could break up a request line; bytes from 0x80 up
// pass.
bool printable(std::string_view text) {
    return std::ranges::all_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte != 0x7f;
    });
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so comparing `end` is what refuses
    // "80x".
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string GatewayUrl::authority() const {
    return port == 80 ? host.to_string() : host.to_string() + ":" + std::to_string(port);
}

std::optional<GatewayUrl> parse_gateway_url(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (!starts_with_ignoring_case(url, kScheme)) return std::nullopt;
    url.remove_prefix(kScheme.size());
    url = url.substr(0, url.find('#'));
    if (!printable(url)) return std::nullopt;

    const auto path_start = url.find_first_of("/?");
    const auto authority = url.substr(0, path_start);
    std::string target(path_start == std::string_view::npos ? std::string_view("/") : url.substr(path_start));
    if (target.front() == '?') target.insert(target.begin(), '/');

    GatewayUrl parsed;
    auto host = authority;
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        const auto port = parse_port(authority.substr(colon + 1));
        if (!port) return std::nullopt;
        parsed.port = *port;
        host = authority.substr(0, colon);
    }
    boost::system::error_code error;
    parsed.host = boost::asio::ip::make_address_v4(std::string(host), error);
    if (error) return std::nullopt;
    parsed.target = std::move(target);
    return parsed;
}

}  // namespace lumaris::service::upnp
