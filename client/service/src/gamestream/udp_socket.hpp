#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "gamestream/media_datagram_socket.hpp"
#include "gamestream/udp.hpp"

namespace lumaris::service::gamestream::udp {

// A host UDP socket shared by its reader task and its senders (stream output, control actor,
// punch and STUN tasks). Every datagram is one system call, so concurrent senders never
// interleave; readiness is waited for per call.
class GameStreamUdpSocket final : public MediaDatagramSocket {
public:
    explicit GameStreamUdpSocket(Socket socket) : socket_(std::move(socket)) {}

    Socket& socket() { return socket_; }
    Endpoint local_endpoint() const { return socket_.local_endpoint(); }

    std::expected<std::size_t, error_code> try_send_to(std::span<const std::uint8_t> datagram,
                                                       const Endpoint& destination,
                                                       const std::optional<SourceRoute>& route) override {
        return udp::try_send_to(socket_, datagram, destination, route);
    }
    boost::asio::awaitable<error_code> wait_writable() override;
    boost::asio::awaitable<error_code> wait_readable();

private:
    Socket socket_;
};

using SharedUdpSocket = std::shared_ptr<GameStreamUdpSocket>;

// Sends one datagram, waiting while the socket is full; answers the count sent or the first
// other error. No time limit: a send that keeps blocking ends only with its task.
boost::asio::awaitable<std::expected<std::size_t, error_code>> send_to(SharedUdpSocket socket,
                                                                       std::span<const std::uint8_t> datagram,
                                                                       Endpoint destination,
                                                                       std::optional<SourceRoute> route);

}  // namespace lumaris::service::gamestream::udp
