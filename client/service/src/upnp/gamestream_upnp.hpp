#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <memory>
#include <optional>

#include "gamestream_transport/port_block.hpp"
#include "upnp/gamestream_port_mapping_lease.hpp"
#include "upnp/supervisor_clock.hpp"

// What the host runtime calls to map its bound port block on the LAN gateway at start and to
// release the forwards at stop. No UPnP failure fails the host: without a lease it advertises
// its other endpoints.
namespace lumaris::service {

// Starts the supervisor of the four `bound` ports of `local_ip` on the gateway and returns at
// once: on its own thread it maps them (trying the 16 external sets), keeps them, retries when
// that failed, and publishes the public endpoints while healthy. `clock` paces its schedule.
GameStreamPortMappingLease start_gamestream_upnp_mapping(
    const boost::asio::ip::address_v4& local_ip, const PortBlock& bound,
    std::shared_ptr<upnp::SupervisorClock> clock = upnp::system_supervisor_clock());

// The mapping step of a host start: the supervisor started from `blocking_pool`. It does not
// wait for the gateway: the host registers with what it knows and publishes the forwards when
// they are made. Never fails; only a failed task gives no lease.
boost::asio::awaitable<std::optional<GameStreamPortMappingLease>> map_gamestream_upnp(
    boost::asio::any_io_executor blocking_pool, boost::asio::ip::address_v4 local_ip, PortBlock bound,
    std::shared_ptr<upnp::SupervisorClock> clock = upnp::system_supervisor_clock());

// Releases the forwards on `blocking_pool` (stopping the supervisor and waiting for it) and
// logs whether every forward went. Never fails its caller.
boost::asio::awaitable<void> release_gamestream_upnp(boost::asio::any_io_executor blocking_pool,
                                                     GameStreamPortMappingLease lease);

}  // namespace lumaris::service
