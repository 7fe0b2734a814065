#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <thread>

#include "gamestream_transport/stun_discovery.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

using LookupResult =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<asio::ip::address_v4>)>;

std::optional<asio::ip::address_v4> first_ipv4_address(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        return asio::ip::address_v4(ntohl(address->sin_addr.s_addr));
    }
    return std::nullopt;
}

}  // namespace

std::span<const StunServerName> default_stun_servers() {
    static const std::array<StunServerName, 2> servers = {
        StunServerName{"stun.l.google.com", 19302},
        StunServerName{"stun1.l.google.com", 19302},
    };
    return servers;
}

asio::awaitable<std::optional<udp::endpoint>> resolve_stun_server(std::string host, std::uint16_t port,
                                                                  std::chrono::milliseconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    // The system resolver cannot be interrupted: it runs on a thread of its own, which posts its
    // answer to a channel that outlives this wait.
    auto result = std::make_shared<LookupResult>(executor, 1);
    std::thread([result, host = std::move(host)] {
        result->try_send(boost::system::error_code{}, first_ipv4_address(host));
    }).detach();

    asio::steady_timer deadline(executor, limit);
    auto outcome = co_await (result->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() != 0) co_return std::nullopt;
    const auto& [error, address] = std::get<0>(outcome);
    if (error || !address) co_return std::nullopt;
    co_return udp::endpoint(*address, port);
}

asio::awaitable<std::optional<udp::endpoint>> resolve_first_stun_server(std::vector<StunServerName> servers) {
    for (const auto& server : servers) {
        if (auto address = co_await resolve_stun_server(server.host, server.port)) co_return address;
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<udp::endpoint>> choose_stun_server(StunSetting setting) {
    if (const auto* explicit_server = std::get_if<udp::endpoint>(&setting)) co_return *explicit_server;
    if (std::holds_alternative<NoStunServer>(setting)) co_return std::nullopt;
    const auto defaults = default_stun_servers();
    co_return co_await resolve_first_stun_server({defaults.begin(), defaults.end()});
}

}  // namespace lumaris::service
