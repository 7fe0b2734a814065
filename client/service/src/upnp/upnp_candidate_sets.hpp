#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <vector>

#include "gamestream_transport/port_block.hpp"
#include "upnp/upnp_types.hpp"

namespace lumaris::service::upnp {

// One complete external set: NVHTTP over TCP, then video, control and audio over UDP.
using PortSet = std::array<PortForward, 4>;

inline constexpr int kExternalSlotCount = 16;

// The 16 external sets for the bound block `internal`, starting at slot (c + d) mod 16 of the
// host's address a.b.c.d so that hosts behind one gateway tend to start apart. Slot s uses the
// external ports of block s; the internal ports are always the bound ones.
std::vector<PortSet> map_gamestream_port_set(const boost::asio::ip::address_v4& lan_ip, const PortBlock& internal);

}  // namespace lumaris::service::upnp
