#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaris::service::upnp {

// A gateway URL as this host accepts it: plain http to a literal IPv4 address, so that no
// name is ever resolved and the host can be compared with where the gateway answered from.
struct GatewayUrl {
    boost::asio::ip::address_v4 host;
    std::uint16_t port = 80;
    std::string target;  // path and query, "/" when the URL has none

    // "host" or "host:port", as the Host header carries it.
    std::string authority() const;
};

// Nothing for another scheme, user information, a host name or an IPv6 literal, a port
// outside 1..65535, or a character that cannot stand in a request line.
std::optional<GatewayUrl> parse_gateway_url(std::string_view url);

}  // namespace lumaris::service::upnp
