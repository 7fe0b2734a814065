/*
 * Lets a host start and report its port mapping whether or not UPnP exists: a missing mapper
 * yields a null lease, and a null lease yields a default publication.
 */
#include "gamestream_host_runtime/upnp_lease.hpp"

#include "native_log.hpp"

namespace lumaris::service {

namespace {

constexpr char kUpnpLeaseLogTarget[] = "lumaris_service::gamestream_host_runtime";

}  // namespace

boost::asio::awaitable<std::unique_ptr<GameStreamUpnpLease>> map_gamestream_ports(
    std::shared_ptr<GameStreamUpnpMapper> mapper, PortBlock bound, boost::asio::ip::address_v4 local_ip) {
    if (!mapper) {
        log::info(kUpnpLeaseLogTarget, "GameStream UPnP unavailable; retaining direct STUN candidates only");
        // Null is a normal result here, and live_upnp_publication accepts it.
        co_return nullptr;
    }
    co_return co_await mapper->map(bound, local_ip);
}

PublicationState live_upnp_publication(const GameStreamUpnpLease* lease) {
    if (lease == nullptr) return {};
    return lease->publication();
}

}  // namespace lumaris::service
