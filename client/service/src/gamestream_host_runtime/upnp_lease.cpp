#include "gamestream_host_runtime/upnp_lease.hpp"

#include <sstream>

#include "async/run_blocking.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace {

constexpr char kLogTarget[] = "lumaris_service::gamestream_host_runtime";

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    std::ostringstream text;
    text << endpoint;
    return text.str();
}

}  // namespace

boost::asio::awaitable<std::unique_ptr<GameStreamUpnpLease>> map_gamestream_ports(
    std::shared_ptr<GameStreamUpnpMapper> mapper, boost::asio::any_io_executor blocking, GameStreamMappedPorts ports,
    boost::asio::ip::address_v4 local_ip) {
    if (!mapper) {
        log::info(kLogTarget, "GameStream UPnP unavailable; retaining direct STUN candidates only");
        co_return nullptr;
    }
    auto work = [mapper, ports, local_ip] { return mapper->map(ports, local_ip); };
    auto mapped = co_await run_blocking(std::move(blocking), std::move(work));
    if (!mapped) {
        log::warn(kLogTarget, "GameStream UPnP discovery task failed: {}", mapped.error());
        co_return nullptr;
    }
    auto lease = std::move(*mapped);
    if (!lease) {
        log::info(kLogTarget, "GameStream UPnP unavailable; retaining direct STUN candidates only");
    } else if (const auto endpoints = lease->endpoints_if_healthy()) {
        log::info(kLogTarget, "GameStream UPnP forwarding ready at {}", endpoint_text(endpoints->nvhttp));
    } else {
        log::info(kLogTarget, "GameStream UPnP unavailable; supervisor will retry while STUN candidates remain active");
    }
    co_return lease;
}

GameStreamUpnpPublication live_upnp_publication(const GameStreamUpnpLease* lease) {
    if (lease == nullptr) return {};
    return lease->publication();
}

}  // namespace lumaris::service
