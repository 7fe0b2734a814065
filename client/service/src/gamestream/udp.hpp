#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "gamestream/source_route.hpp"
#include "gamestream/udp_error.hpp"

// UDP that keeps the local address a viewer reached the host on: receiving reports it,
// sending can pin it as the datagram's source. IPv4 only where a source is pinned.
namespace lumaris::service::gamestream::udp {

using boost::asio::ip::address_v4;
using Endpoint = boost::asio::ip::udp::endpoint;
using Socket = boost::asio::ip::udp::socket;
using boost::system::error_code;

struct ReceivedDatagram {
    std::size_t size = 0;
    Endpoint source;
    SourceRoute route;  // the local address the datagram was sent to, and the interface it came in on
};

// "192.0.2.1:9", "[2001:db8::1]:9".
std::string endpoint_text(const Endpoint& endpoint);

// Neither the unspecified nor the broadcast address nor multicast (224.0.0.0/4).
bool is_unicast(const address_v4& address);

// Makes every datagram received on the socket report the local address it was addressed to.
std::expected<void, error_code> enable_packet_info(Socket& socket);

// The route of the first interface that holds `address`.
std::expected<SourceRoute, error_code> advertised_route(const address_v4& address);

// Sends one datagram without waiting, from `route`'s address when one is given. A full socket
// answers boost::asio::error::would_block; the count sent is returned as the system gave it.
std::expected<std::size_t, error_code> try_send_to(Socket& socket, std::span<const std::uint8_t> datagram,
                                                   const Endpoint& destination,
                                                   const std::optional<SourceRoute>& route);

struct SourcedDatagram {
    std::size_t size = 0;
    Endpoint source;
    bool truncated = false;
};

// One waiting datagram and its sender, without its local route; would_block when none waits.
std::expected<SourcedDatagram, error_code> try_receive_from(Socket& socket, std::span<std::uint8_t> buffer);

namespace platform {

// One waiting datagram with its sender and local route, on a socket set up with
// `enable_packet_info`; would_block when none waits. A datagram refused for its metadata is
// consumed and lost to the caller.
std::expected<ReceivedDatagram, error_code> recv(Socket& socket, std::span<std::uint8_t> buffer);

}  // namespace platform

}  // namespace lumaris::service::gamestream::udp
