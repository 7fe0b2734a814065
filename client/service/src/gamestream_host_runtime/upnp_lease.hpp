#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <memory>
#include <optional>

#include "gamestream_transport/port_block.hpp"
#include "upnp/gamestream_port_mapping_lease.hpp"

namespace lumaris::service {

// A running host's port mappings on the LAN gateway, kept alive by a supervisor of their own.
class GameStreamUpnpLease {
public:
    virtual ~GameStreamUpnpLease() = default;

    virtual PublicationState publication() const = 0;
    // The public endpoints while the last supervision pass succeeded.
    virtual std::optional<GameStreamPublicEndpoints> endpoints_if_healthy() const = 0;
    // Removes the mappings; reports its outcome in the log and never fails.
    virtual boost::asio::awaitable<void> release() = 0;
};

// Maps a host's ports on the LAN gateway.
class GameStreamUpnpMapper {
public:
    virtual ~GameStreamUpnpMapper() = default;

    // Never fails and logs what came of it; nothing when the mapping task failed. A lease may
    // not be healthy yet.
    virtual boost::asio::awaitable<std::unique_ptr<GameStreamUpnpLease>> map(PortBlock bound,
                                                                             boost::asio::ip::address_v4 local_ip) = 0;
};

// The mapping step of a host start: never fails. Without a mapper UPnP is unavailable.
boost::asio::awaitable<std::unique_ptr<GameStreamUpnpLease>> map_gamestream_ports(
    std::shared_ptr<GameStreamUpnpMapper> mapper, PortBlock bound, boost::asio::ip::address_v4 local_ip);

// Nothing, generation 0, without a lease.
PublicationState live_upnp_publication(const GameStreamUpnpLease* lease);

}  // namespace lumaris::service
