/*
 * Asks a STUN server how the three media sockets appear from outside. One coroutine per socket
 * sends a binding request, waits for a matching answer and repeats with a doubled wait until the
 * policy's transmissions are used up. The results are combined into one set or none, and all
 * failures come back as an empty optional, without a reason.
 */
#include "gamestream_transport/stun_discovery.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "gamestream/stun_message.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
namespace stun = gamestream::stun;
namespace gudp = gamestream::udp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kAnswerBufferSize = 2048;

}  // namespace

asio::awaitable<std::optional<udp::endpoint>> discover_stun_binding(gudp::SharedUdpSocket socket, udp::endpoint server,
                                                                    std::optional<SourceRoute> route,
                                                                    StunRetryPolicy policy) {
    // One id serves all transmissions, so a late answer to an earlier request is still accepted.
    const auto id = stun::new_transaction_id();
    if (!id) co_return std::nullopt;
    const auto request = stun::binding_request(*id);
    std::array<std::uint8_t, kAnswerBufferSize> buffer{};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto wait = policy.first_wait;

    // A first_wait of 500 ms with 3 transmissions waits 500, 1000 and 2000 ms, 3.5 seconds in all.
    // With 0 transmissions nothing is sent.
    for (int transmission = 0; transmission < policy.transmissions; ++transmission, wait *= 2) {
        // A failed send ends the discovery at once; only missing answers are retried.
        if (!co_await gudp::send_to(socket, request, server, route)) co_return std::nullopt;
        // Datagrams that are not the answer leave the deadline where it was.
        timer.expires_after(wait);
        while (true) {
            // as_tuple delivers the timer's cancellation as a value, not an exception, when the
            // socket becomes readable first.
            const auto woken =
                co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || socket->wait_readable());
            if (woken.index() == 0) break;
            bool receive_failed = false;
            while (true) {
                const auto received = gudp::try_receive_from(socket->socket(), buffer);
                if (!received) {
                    // would_block only means the queue is empty, so the wait resumes with the same
                    // deadline; another error ends this transmission's wait.
                    receive_failed = received.error() != asio::error::would_block;
                    break;
                }
                // The answer must come from the exact address and port that was asked; a cut-off
                // datagram is not parsed.
                if (received->truncated || received->source != server) continue;
                if (auto mapped = stun::parse_binding_success(std::span(buffer.data(), received->size), *id)) {
                    co_return mapped;
                }
            }
            if (receive_failed) break;  // ends this wait like a timeout
        }
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<StunEndpoints>> discover_stun_endpoints(
    gudp::SharedUdpSocket video, gudp::SharedUdpSocket audio, gudp::SharedUdpSocket control, udp::endpoint server,
    std::optional<SourceRoute> route, StunRetryPolicy policy) {
    // The three run concurrently, so the whole takes as long as the slowest, not the sum. An empty
    // result does not cancel the other two, since only an exception counts as failure to the &&
    // operator.
    const auto [video_mapped, audio_mapped, control_mapped] =
        co_await (discover_stun_binding(std::move(video), server, route, policy) &&
                  discover_stun_binding(std::move(audio), server, route, policy) &&
                  discover_stun_binding(std::move(control), server, route, policy));
    // All or nothing: callers never see a set with one channel's address missing.
    if (!video_mapped || !audio_mapped || !control_mapped) co_return std::nullopt;
    co_return StunEndpoints{.video = *video_mapped, .audio = *audio_mapped, .control = *control_mapped};
}

}  // namespace lumaris::service
