#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace lumaris::service {

// The host's ports as the LAN gateway forwards them to the outside.
struct GameStreamPublicEndpoints {
    boost::asio::ip::tcp::endpoint nvhttp;
    boost::asio::ip::udp::endpoint video;
    boost::asio::ip::udp::endpoint control;
    boost::asio::ip::udp::endpoint audio;

    friend bool operator==(const GameStreamPublicEndpoints&, const GameStreamPublicEndpoints&) = default;
};

// What a mapping lease publishes now; the revision advances with every change.
struct GameStreamUpnpPublication {
    std::optional<GameStreamPublicEndpoints> endpoints;
    std::uint64_t revision = 0;
};

struct GameStreamMappedPorts {
    std::uint16_t nvhttp_tcp = 0;
    std::uint16_t video_udp = 0;
    std::uint16_t control_udp = 0;
    std::uint16_t audio_udp = 0;
};

// A running host's port mappings on the LAN gateway, kept alive by a supervisor of their own.
class GameStreamUpnpLease {
public:
    virtual ~GameStreamUpnpLease() = default;

    virtual GameStreamUpnpPublication publication() const = 0;
    // The public endpoints while the last supervision pass succeeded.
    virtual std::optional<GameStreamPublicEndpoints> endpoints_if_healthy() const = 0;
    // Removes the mappings; reports its outcome in the log and never fails.
    virtual boost::asio::awaitable<void> release() = 0;
};

// Maps a host's ports on the LAN gateway. Blocking: the runtime calls it on its blocking pool.
class GameStreamUpnpMapper {
public:
    virtual ~GameStreamUpnpMapper() = default;

    // Nothing when no gateway maps ports; a lease may not be healthy yet.
    virtual std::unique_ptr<GameStreamUpnpLease> map(const GameStreamMappedPorts& ports,
                                                     boost::asio::ip::address_v4 local_ip) = 0;
};

// The mapping step of a host start: never fails, and logs what came of it. Without a mapper
// UPnP is unavailable.
boost::asio::awaitable<std::unique_ptr<GameStreamUpnpLease>> map_gamestream_ports(
    std::shared_ptr<GameStreamUpnpMapper> mapper, boost::asio::any_io_executor blocking, GameStreamMappedPorts ports,
    boost::asio::ip::address_v4 local_ip);

// Nothing, revision 0, without a lease.
GameStreamUpnpPublication live_upnp_publication(const GameStreamUpnpLease* lease);

}  // namespace lumaris::service
