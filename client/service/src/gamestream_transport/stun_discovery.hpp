#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "gamestream/source_route.hpp"
#include "gamestream/udp_socket.hpp"

namespace lumaris::service {

struct NoStunServer {};
struct DefaultStunServers {};
// No STUN, one server given by address, or the default public servers tried in order.
using StunSetting = std::variant<NoStunServer, boost::asio::ip::udp::endpoint, DefaultStunServers>;

struct StunServerName {
    std::string host;
    std::uint16_t port = 0;
};

inline constexpr std::chrono::seconds kStunResolveLimit{2};

// The two public servers, in the order they are tried.
std::span<const StunServerName> default_stun_servers();

// The first IPv4 address of `host`, or nothing when the lookup fails, finds none or takes
// longer than `limit` (a lookup that hangs is abandoned, not waited for).
boost::asio::awaitable<std::optional<boost::asio::ip::udp::endpoint>> resolve_stun_server(
    std::string host, std::uint16_t port, std::chrono::milliseconds limit = kStunResolveLimit);

// The first server of the list that resolves.
boost::asio::awaitable<std::optional<boost::asio::ip::udp::endpoint>> resolve_first_stun_server(
    std::vector<StunServerName> servers);

// The server the setting names: nothing for no STUN, the given address, or the first default
// server that resolves.
boost::asio::awaitable<std::optional<boost::asio::ip::udp::endpoint>> choose_stun_server(StunSetting setting);

// Retransmission of one Binding Request: the first wait doubles after each unanswered one.
struct StunRetryPolicy {
    std::chrono::milliseconds first_wait{500};
    int transmissions = 3;
};

// The socket's reflexive address as the server sees it, or nothing when the random source or
// the send fails, or no valid answer comes in time. Requests leave from `route` when given.
boost::asio::awaitable<std::optional<boost::asio::ip::udp::endpoint>> discover_stun_binding(
    gamestream::udp::SharedUdpSocket socket, boost::asio::ip::udp::endpoint server, std::optional<SourceRoute> route,
    StunRetryPolicy policy = {});

struct StunEndpoints {
    boost::asio::ip::udp::endpoint video;
    boost::asio::ip::udp::endpoint audio;
    boost::asio::ip::udp::endpoint control;
};

// The three discoveries at once; the host has STUN endpoints only when all three answer.
boost::asio::awaitable<std::optional<StunEndpoints>> discover_stun_endpoints(gamestream::udp::SharedUdpSocket video,
                                                                             gamestream::udp::SharedUdpSocket audio,
                                                                             gamestream::udp::SharedUdpSocket control,
                                                                             boost::asio::ip::udp::endpoint server,
                                                                             std::optional<SourceRoute> route,
                                                                             StunRetryPolicy policy = {});

}  // namespace lumaris::service
