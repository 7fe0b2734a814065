/*
 * Turns a STUN setting into one IPv4 endpoint without blocking the coroutine's executor. A setting
 * that asks for the defaults goes through the server list in order, and each name is looked up by
 * the blocking system resolver on a detached thread. That thread and the waiting coroutine share
 * one mutex-guarded record, which the coroutine polls until an answer appears or its time limit
 * ends.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <thread>

#include "gamestream_transport/stun_discovery.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The longest pause between two looks at the record, so an answer is noticed about 5 ms after it
// arrives at the latest on an idle executor.
constexpr std::chrono::milliseconds kLookupPoll(5);

// Owned jointly by the resolver thread and the waiting coroutine, so whichever finishes last frees
// it. A set `done` with no address means the lookup failed, while an unset `done` means it is
// still running.
struct Lookup {
    std::mutex mutex;
    bool done = false;
    std::optional<asio::ip::address_v4> address;
};

std::optional<asio::ip::address_v4> first_ipv4_address(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Fixing the socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    // Takes ownership only after success, because a failed getaddrinfo leaves no list to free.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        // sockaddr_in stores the address in network byte order while address_v4 takes a host-order
        // integer: the bytes 1, 2, 3, 4 must become 0x01020304.
        return asio::ip::address_v4(ntohl(address->sin_addr.s_addr));
    }
    return std::nullopt;
}

}  // namespace

std::span<const StunServerName> default_stun_servers() {
    // Static storage keeps the returned span valid for callers after the function ends.
    static const std::array<StunServerName, 2> servers = {
        StunServerName{"stun.l.google.com", 19302},
        StunServerName{"stun1.l.google.com", 19302},
    };
    return servers;
}

asio::awaitable<std::optional<udp::endpoint>> resolve_stun_server(std::string host, std::uint16_t port,
                                                                  std::chrono::milliseconds limit) {
    // The system resolver cannot be interrupted: it runs on a thread of its own that may outlive
    // this wait (and the runtime), so it shares only plain memory, which the wait polls.
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host = std::move(host)] {
        // The slow lookup runs before the mutex is taken, so the polling coroutine is never
        // blocked on it for long.
        auto address = first_ipv4_address(host);
        std::lock_guard lock(lookup->mutex);
        lookup->address = address;
        lookup->done = true;
    }).detach();

    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = asio::steady_timer::clock_type::now() + limit;
    while (true) {
        {
            // The inner scope releases the lock before the co_await below. Held across it, the
            // lock would shut out the resolver thread, and the coroutine might resume on another
            // thread, which must not unlock it.
            std::lock_guard lock(lookup->mutex);
            if (lookup->done) {
                if (!lookup->address) co_return std::nullopt;
                co_return udp::endpoint(*lookup->address, port);
            }
        }
        const auto now = asio::steady_timer::clock_type::now();
        // Tested after the record, so an answer that arrived during the last pause still counts.
        if (now >= deadline) co_return std::nullopt;
        // The last pause is cut to the time left: with 3 ms to go it sleeps 3 ms, not 5.
        timer.expires_after(std::min<asio::steady_timer::duration>(kLookupPoll, deadline - now));
        if (const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable)); error) {
            co_return std::nullopt;
        }
    }
}

// Lookups run one after another, each with the default 2 s limit, so two hanging names cost about
// 4 s. Only name resolution is tested here; no server is contacted.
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
    // Named, not built inside the co_await: g++ 12 destroys such temporaries twice.
    std::vector<StunServerName> candidates(defaults.begin(), defaults.end());
    co_return co_await resolve_first_stun_server(std::move(candidates));
}

}  // namespace lumaris::service
