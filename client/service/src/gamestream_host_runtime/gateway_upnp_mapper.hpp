#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "gamestream_host_runtime/upnp_lease.hpp"
#include "upnp/supervisor_clock.hpp"

namespace lumaris::service {

// Maps a host's ports on the LAN gateway over UPnP IGD; its leases release their forwards on
// `blocking_pool`. `clock` paces the mapping supervisor.
class GatewayUpnpMapper final : public GameStreamUpnpMapper {
public:
    explicit GatewayUpnpMapper(boost::asio::any_io_executor blocking_pool,
                               std::shared_ptr<upnp::SupervisorClock> clock = upnp::system_supervisor_clock());

    boost::asio::awaitable<std::unique_ptr<GameStreamUpnpLease>> map(PortBlock bound,
                                                                     boost::asio::ip::address_v4 local_ip) override;

private:
    boost::asio::any_io_executor blocking_pool_;
    std::shared_ptr<upnp::SupervisorClock> clock_;
};

}  // namespace lumaris::service
