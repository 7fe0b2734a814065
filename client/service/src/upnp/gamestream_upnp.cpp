/*
 * Ties the lease on the gateway's forwards to the host's coroutines. Starting a mapping hands the
 * supervisor an acquisition callback, a retry period and a clock; the two coroutines run that
 * start, and later the blocking release, as tasks on the pool executor and await them. An
 * exception in such a task comes back as a value and ends in the log. The lease is passed by value
 * into the release, which uses it up.
 */
#include "upnp/gamestream_upnp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>

#include "native_log.hpp"
#include "upnp/upnp_allocation.hpp"
#include "upnp/upnp_candidate_sets.hpp"
#include "upnp/upnp_supervisor.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using upnp::kLogTarget;

// Needs a non-null pointer, as rethrowing a null one is undefined; both callers test it first.
std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Optional only because a failed task completes with an empty value.
asio::awaitable<std::optional<GameStreamPortMappingLease>> map_blocking_task(
    asio::ip::address_v4 local_ip, PortBlock bound, std::shared_ptr<upnp::SupervisorClock> clock) {
    co_return start_gamestream_upnp_mapping(local_ip, bound, std::move(clock));
}

// The coroutine owns the lease, and occupies its pool thread while release joins the supervisor.
asio::awaitable<bool> release_blocking_task(GameStreamPortMappingLease lease) {
    co_return std::move(lease).release();
}

}  // namespace

GameStreamPortMappingLease start_gamestream_upnp_mapping(const asio::ip::address_v4& local_ip, const PortBlock& bound,
                                                         std::shared_ptr<upnp::SupervisorClock> clock) {
    // The candidate sets are worked out once, here, so every attempt tries the same ones.
    // Everything is captured by value because the callback can run after the arguments are gone.
    auto acquire = [local_ip, bound,
                    sets = upnp::map_gamestream_port_set(local_ip, bound)](upnp::AbandonFlag abandoned) {
        return upnp::acquire_gamestream_mapping(local_ip, bound, sets, system_clock(), std::move(abandoned));
    };
    return upnp::start_gamestream_mapping_supervisor(
        {.retry_period = upnp::kRetryPeriod, .acquire = std::move(acquire), .clock = std::move(clock)});
}

asio::awaitable<std::optional<GameStreamPortMappingLease>> map_gamestream_upnp(
    asio::any_io_executor blocking_pool, asio::ip::address_v4 local_ip, PortBlock bound,
    std::shared_ptr<upnp::SupervisorClock> clock) {
    // as_tuple delivers the task's exception as the first element instead of throwing it here,
    // which lets the host go on without a lease.
    auto [failure, lease] = co_await asio::co_spawn(blocking_pool, map_blocking_task(local_ip, bound, std::move(clock)),
                                                    asio::as_tuple(asio::use_awaitable));
    if (failure) {
        log::warn(kLogTarget, "GameStream UPnP discovery task failed: {}", failure_text(failure));
        co_return std::nullopt;
    }
    // A structured binding is not moved implicitly on return, and the lease cannot be copied.
    co_return std::move(lease);
}

asio::awaitable<void> release_gamestream_upnp(asio::any_io_executor blocking_pool, GameStreamPortMappingLease lease) {
    const auto [failure, released] = co_await asio::co_spawn(blocking_pool, release_blocking_task(std::move(lease)),
                                                             asio::as_tuple(asio::use_awaitable));
    if (failure) {
        log::warn(kLogTarget, "macOS GameStream UPnP cleanup task failed: {}", failure_text(failure));
    } else if (released) {
        log::info(kLogTarget, "Released macOS GameStream UPnP forwarding set");
    } else {
        log::warn(kLogTarget, "macOS GameStream UPnP forwarding set was only partly released");
    }
}

}  // namespace lumaris::service
