/*
 * Maps a port block on the gateway and wraps the result behind the runtime's lease interface. The
 * mapper hands its blocking executor to the mapping call and to the lease, so the later release
 * uses the same one, while queries go straight to the wrapped lease.
 */
#include "gamestream_host_runtime/gateway_upnp_mapper.hpp"

#include "upnp/gamestream_upnp.hpp"

namespace lumaris::service {

namespace {

class GatewayUpnpLease final : public GameStreamUpnpLease {
public:
    GatewayUpnpLease(GameStreamPortMappingLease lease, boost::asio::any_io_executor blocking_pool)
        : lease_(std::move(lease)), blocking_pool_(std::move(blocking_pool)) {}

    PublicationState publication() const override { return lease_.publication(); }
    std::optional<GameStreamPublicEndpoints> endpoints_if_healthy() const override {
        return lease_.endpoints_if_healthy();
    }
    boost::asio::awaitable<void> release() override {
        // The wrapped lease is moved out here, so this must be the last call on the object: the
        // queries above would then read a moved-from lease.
        co_await release_gamestream_upnp(blocking_pool_, std::move(lease_));
    }

private:
    GameStreamPortMappingLease lease_;
    boost::asio::any_io_executor blocking_pool_;
};

}  // namespace

GatewayUpnpMapper::GatewayUpnpMapper(boost::asio::any_io_executor blocking_pool,
                                     std::shared_ptr<upnp::SupervisorClock> clock)
    : blocking_pool_(std::move(blocking_pool)), clock_(std::move(clock)) {}

boost::asio::awaitable<std::unique_ptr<GameStreamUpnpLease>> GatewayUpnpMapper::map(PortBlock bound,
                                                                                    boost::asio::ip::address_v4 local_ip) {
    auto lease = co_await map_gamestream_upnp(blocking_pool_, local_ip, bound, clock_);
    // An empty result becomes a null pointer, which the caller must test before use.
    if (!lease) co_return nullptr;
    co_return std::make_unique<GatewayUpnpLease>(std::move(*lease), blocking_pool_);
}

}  // namespace lumaris::service
