#pragma once

#include <boost/asio/ip/address_v4.hpp>

namespace lumaris::service::upnp {

// False for the special-purpose ranges (private, shared, loopback, link-local, documentation,
// benchmarking, relay, multicast, reserved and broadcast); true for every other address.
bool is_public_ipv4(const boost::asio::ip::address_v4& address);

// 10/8, 172.16/12, 192.168/16 and 169.254/16: where a LAN gateway may answer from.
bool is_private_or_link_local_ipv4(const boost::asio::ip::address_v4& address);

}  // namespace lumaris::service::upnp
