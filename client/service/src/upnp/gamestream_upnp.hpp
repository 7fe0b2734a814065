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

// Blocking: maps the four `bound` ports of `local_ip` on the gateway (trying the 16 external
// sets) and starts the supervisor, which keeps them, retries when the first try failed, and
// publishes the public endpoints while healthy. The lease comes with its supervisor running,
// also when this first try found no gateway. `clock` paces the supervisor's schedule.
GameStreamPortMappingLease map_gamestream_upnp_blocking(
    const boost::asio::ip::address_v4& local_ip, const PortBlock& bound,
    std::shared_ptr<upnp::SupervisorClock> clock = upnp::system_supervisor_clock());

// The mapping step of a host start: the blocking mapping on `blocking_pool`, awaited, with one
// log line for its outcome. Never fails; only a failed task gives no lease.
boost::asio::awaitable<std::optional<GameStreamPortMappingLease>> map_gamestream_upnp(
    boost::asio::any_io_executor blocking_pool, boost::asio::ip::address_v4 local_ip, PortBlock bound,
    std::shared_ptr<upnp::SupervisorClock> clock = upnp::system_supervisor_clock());

// Releases the forwards on `blocking_pool` (stopping the supervisor and waiting for it) and
// logs whether every forward went. Never fails its caller.
boost::asio::awaitable<void> release_gamestream_upnp(boost::asio::any_io_executor blocking_pool,
                                                     GameStreamPortMappingLease lease);

}  // namespace lumaris::service
