/*
 * Sends periodic STUN Binding Requests so that the NAT keeps the host's three UDP mappings alive.
 * The loop sleeps until the next tick or a shutdown signal, whichever comes first, and on a tick
 * runs one sending round over the video, audio and control sockets. Both coroutines do nothing
 * when the transport has no STUN server.
 */
#include "gamestream_transport/stun_keepalive.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <string_view>
#include <utility>

#include "gamestream/stun_message.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// A filter directive such as "lumaris_service=debug" covers this target; the failures below are
// logged at debug level, so a higher threshold hides them.
constexpr char kKeepaliveLogTarget[] = "lumaris_service::gamestream";

}  // namespace

// The transport is taken by value so that the coroutine frame shares ownership of it across every
// suspension.
asio::awaitable<void> send_stun_keepalives(std::shared_ptr<const PortableGameStreamTransport> transport) {
    if (!transport->stun_server) co_return;
    const std::array<std::pair<std::string_view, gamestream::udp::SharedUdpSocket>, 3> sockets = {{
        {"video", transport->video_socket},
        {"audio", transport->audio_socket},
        {"control", transport->control_socket},
    }};
    for (const auto& [channel, socket] : sockets) {
        const auto id = gamestream::stun::new_transaction_id();
        // A failed id or send skips only this channel; the remaining sockets still get their
        // keepalive.
        if (!id) {
            log::debug(kKeepaliveLogTarget, "GameStream {} STUN keepalive id failed: {}", channel, id.error());
            continue;
        }
        // Held in the coroutine frame, so the bytes outlive the suspended send.
        const auto request = gamestream::stun::binding_request(*id);
        const auto sent =
            co_await gamestream::udp::send_to(socket, request, *transport->stun_server, transport->source_route);
        if (!sent)
            log::debug(kKeepaliveLogTarget, "GameStream {} STUN keepalive send failed: {}", channel, sent.error().message());
    }
}

asio::awaitable<void> run_stun_keepalive_loop(std::shared_ptr<const PortableGameStreamTransport> transport,
                                              ShutdownReceiver shutdown, std::chrono::milliseconds interval) {
    if (!transport->stun_server) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Ticks are absolute: with 15 s they fall 15, 30 and 45 s after the start, however long the
    // sends take. After a round longer than the interval the next deadline has already passed and
    // the timer completes at once.
    auto next_tick = asio::steady_timer::clock_type::now() + interval;
    while (true) {
        timer.expires_at(next_tick);
        const auto woken = co_await (shutdown.changed() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        // A wake-up that lands as the timer wins is consumed with the losing wait, so the
        // signal's state is read whichever side won.
        if (shutdown.shutdown_requested()) co_return;
        // Index 0 means the signal changed without asking for shutdown; next_tick is left alone,
        // so the pending tick is neither sent early nor postponed.
        if (woken.index() == 0) continue;
        next_tick += interval;
        co_await send_stun_keepalives(transport);
    }
}

}  // namespace lumaris::service
