/*
 * Adds waiting to the non-blocking UDP calls. A send is tried first, and only a would_block answer
 * suspends the coroutine until the socket is writable, after which the send is tried again.
 */
#include "gamestream/udp_socket.hpp"

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumaris::service::gamestream::udp {

namespace {

// The zero timeout makes poll return at once. A failed poll, or one that reports only an error
// condition, counts as not ready and leaves the outcome to the asynchronous wait.
bool ready_now(Socket& socket, short events) {
    pollfd descriptor{.fd = socket.native_handle(), .events = events, .revents = 0};
    return poll(&descriptor, 1, 0) == 1 && (descriptor.revents & events) != 0;
}

}  // namespace

// The socket's readiness can change between the refused attempt and the start of the wait;
// asking first keeps a wait from missing that edge.
boost::asio::awaitable<error_code> GameStreamUdpSocket::wait_writable() {
    if (ready_now(socket_, POLLOUT)) co_return error_code{};
    // as_tuple hands the error back as a value instead of throwing it, so a cancelled wait also
    // returns normally.
    const auto [error] =
        co_await socket_.async_wait(Socket::wait_write, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return error;
}

boost::asio::awaitable<error_code> GameStreamUdpSocket::wait_readable() {
    if (ready_now(socket_, POLLIN)) co_return error_code{};
    const auto [error] =
        co_await socket_.async_wait(Socket::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return error;
}

boost::asio::awaitable<std::expected<std::size_t, error_code>> send_to(SharedUdpSocket socket,
                                                                       std::span<const std::uint8_t> datagram,
                                                                       Endpoint destination,
                                                                       std::optional<SourceRoute> route) {
    // Writable is only a hint, since another sender may fill the socket first, hence the loop. The
    // shared pointer keeps the socket alive meanwhile, but the span does not own its bytes: the
    // caller must keep them until this completes.
    while (true) {
        auto sent = socket->try_send_to(datagram, destination, route);
        if (sent || sent.error() != boost::asio::error::would_block) co_return sent;
        if (const auto waited = co_await socket->wait_writable()) co_return std::unexpected(waited);
    }
}

}  // namespace lumaris::service::gamestream::udp
