#pragma once

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "gamestream/authenticated_peer_source.hpp"
#include "gamestream/media_datagram_socket.hpp"

namespace lumaris::service::testing_support {

namespace asio = boost::asio;
using boost::asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Completes after `duration`, answering true (a value that a race of awaitables can tell apart).
inline asio::awaitable<bool> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
    co_return true;
}

// Runs one coroutine to completion on `io`; bounded so that a hang fails instead of blocking.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run_for(std::chrono::seconds(20));
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) throw std::runtime_error("task hung");
    return future.get();
}

// An authenticated peer cell reduced to what the stream output reads.
class TestPeerCell : public AuthenticatedPeerSource {
public:
    std::optional<AuthenticatedGameStreamPeerSnapshot> snapshot() const override {
        std::lock_guard lock(mutex_);
        if (poisoned_) return std::nullopt;
        return state_;
    }
    void update(std::optional<udp::endpoint> peer) {
        std::lock_guard lock(mutex_);
        state_.peer = peer;
        if (!peer) state_.source_route.reset();
        ++state_.generation;
    }
    void poison() {
        std::lock_guard lock(mutex_);
        poisoned_ = true;
    }

private:
    mutable std::mutex mutex_;
    AuthenticatedGameStreamPeerSnapshot state_;
    bool poisoned_ = false;
};

// A bound loopback UDP socket behind the stream output's socket interface. `intercept` may
// answer an attempt instead of the socket (to inject would-block, short sends or errors).
class LoopbackMediaSocket : public MediaDatagramSocket {
public:
    explicit LoopbackMediaSocket(asio::io_context& io)
        : socket_(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        socket_.non_blocking(true);
    }

    std::expected<std::size_t, boost::system::error_code> try_send_to(
        std::span<const std::uint8_t> datagram, const udp::endpoint& destination,
        const std::optional<SourceRoute>& route) override {
        ++attempts;
        if (route) return std::unexpected(asio::error::operation_not_supported);
        if (intercept) {
            if (auto answer = intercept(datagram)) return *answer;
        }
        boost::system::error_code error;
        const auto sent = socket_.send_to(asio::buffer(datagram.data(), datagram.size()), destination, 0, error);
        if (error) return std::unexpected(error);
        ++sent_datagrams;
        if (after_send) after_send(sent_datagrams);
        return sent;
    }

    asio::awaitable<boost::system::error_code> wait_writable() override {
        ++waits;
        if (on_wait) on_wait();
        const auto [error] = co_await socket_.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        co_return error;
    }

    std::function<std::optional<std::expected<std::size_t, boost::system::error_code>>(std::span<const std::uint8_t>)>
        intercept;
    std::function<void(std::size_t sent_datagrams)> after_send;
    std::function<void()> on_wait;
    std::size_t attempts = 0;
    std::size_t sent_datagrams = 0;
    std::size_t waits = 0;

private:
    udp::socket socket_;
};

// The viewer's end: a loopback socket with a receive buffer large enough for whole frames.
class LoopbackReceiver {
public:
    explicit LoopbackReceiver(asio::io_context& io) : socket_(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        const int size = 16 << 20;
        // Beyond the system's cap only a privileged process can raise the buffer.
        if (setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
            setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        socket_.non_blocking(true);
    }

    udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    // The receive buffer granted (the kernel reports twice what it reserves for data).
    std::size_t buffer_size() const {
        asio::socket_base::receive_buffer_size size;
        socket_.get_option(size);
        return static_cast<std::size_t>(size.value());
    }

    // Every datagram waiting now; loopback delivers during the send, so none is still in flight.
    std::vector<Bytes> drain() {
        std::vector<Bytes> datagrams;
        Bytes buffer(65536);
        while (true) {
            boost::system::error_code error;
            const auto size = socket_.receive(asio::buffer(buffer), 0, error);
            if (error) break;
            datagrams.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
        }
        return datagrams;
    }

private:
    udp::socket socket_;
};

}  // namespace lumaris::service::testing_support
