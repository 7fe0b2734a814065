/*
 * Carries one accepted TCP connection through TLS handshake, request, answer and reply, as a chain
 * of coroutines. serve_nvhttp_connection owns the stream and runs the phases in order, each raced
 * against a timer by within. It looks for cancellation after the handshake and again after the
 * answer, so a connection told to stop goes no further. The spoke flag is shared with whoever
 * started the connection and tells them that the peer has sent something.
 */
#include "gamestream_host_runtime/nvhttp_connection.hpp"

// The one translation unit of the host that speaks TLS: asio::ssl is slow to compile.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "gamestream_host_runtime/nvhttp_reply.hpp"
#include "gamestream_host_runtime/nvhttp_request_head.hpp"
#include "gamestream_host_runtime/nvhttp_request_reader.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using TlsStream = asio::ssl::stream<tcp::socket>;

constexpr char kNvhttpConnectionLogTarget[] = "lumaris_service::gamestream_host_runtime";

std::string endpoint_text(const tcp::endpoint& endpoint) {
    std::ostringstream text;
    text << endpoint;
    return text.str();
}

awaitable<bool> cancelled() {
    co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

// The operation's result, or nothing when `limit` passes first (the operation is then cancelled).
template <typename T>
awaitable<std::optional<T>> within(asio::steady_timer::duration limit, awaitable<T> operation) {
    // Each call makes its own timer, so a phase gets its full limit however long the earlier ones
    // took.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The timer reports its error as a value, so its end counts as a result and not as an
    // exception. Index 0 is the operation and index 1 the timer.
    auto outcome = co_await (std::move(operation) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

// Waits for the peer's first byte, so that the listener knows which connections are silent,
// then runs the handshake. The byte is peeked at, not taken: a receive sees bytes that came before
// it was started, which a bare readiness wait would miss.
awaitable<boost::system::error_code> first_byte_then_handshake(TlsStream& stream, std::atomic<bool>& spoke) {
    std::array<char, 1> first{};
    const auto [waited, peeked] = co_await stream.next_layer().async_receive(
        asio::buffer(first), tcp::socket::message_peek, asio::as_tuple(asio::use_awaitable));
    // Despite its name, waited is the receive's error code. A peer that closes without sending a
    // byte ends up here with end of file, and spoke stays false.
    if (waited) co_return waited;
    // Set before the handshake starts: from here on NvHttpConnectionPlaces::idle no longer counts
    // this connection as silent.
    spoke = true;
    const auto [error] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    co_return error;
}

// The failure text of the handshake, or nothing when it succeeded.
awaitable<std::optional<std::string>> handshake_nvhttp(TlsStream& stream, asio::steady_timer::duration limit,
                                                       std::atomic<bool>& spoke) {
    // One limit covers both the wait for the first byte and the handshake. The result has two
    // layers: an empty optional means the time ran out, and a set error code means the handshake
    // itself failed.
    const auto handshake = co_await within(limit, first_byte_then_handshake(stream, spoke));
    if (!handshake) co_return "handshake timed out";
    if (*handshake) co_return handshake->message();
    co_return std::nullopt;
}

awaitable<PortableNvHttpResponse> answer_request(TlsStream& stream, const tcp::endpoint& peer,
                                                 const std::weak_ptr<NvHttpDirectControl>& runtime,
                                                 std::uint64_t instance, asio::steady_timer::duration limit) {
    auto head = co_await within(limit, read_nvhttp_request(stream));
    // The outer layer is empty on a timeout and the inner one when no request head could be read;
    // the peer gets the same reply for both.
    if (!head || !*head) co_return malformed_request_response();
    // Locked after the head has arrived, so a slow peer does not keep the runtime alive while it
    // is still sending. The strong reference then lasts through the awaited call.
    auto handler = runtime.lock();
    if (!handler) co_return host_stopped_response();
    auto request = parse_nvhttp_request_head((*head)->view());
    if (!request) co_return error_response(request.error());
    auto answered = co_await handler->handle_direct_control(std::move(*request), peer.address(), instance);
    // Gives the runtime up before the reply is framed and sent, so a slow reader does not hold it
    // either.
    handler.reset();
    if (!answered) {
        log::debug(kNvhttpConnectionLogTarget, "Portable NVHTTP runtime request failed: {}", answered.error());
        co_return runtime_unavailable_response();
    }
    co_return std::move(*answered);
}

// Sends the reply and our close-notify, then ends our direction of the TCP connection. The
// peer's close-notify is not awaited; failures only end the connection.
awaitable<bool> write_reply(TlsStream& stream, const SecretString& reply) {
    const auto [error, written] =
        co_await asio::async_write(stream, asio::buffer(reply.view()), asio::as_tuple(asio::use_awaitable));
    if (!error) {
        // Marks the peer's close-notify as already received, so that OpenSSL treats the shutdown
        // as complete once ours is sent and async_shutdown does not wait for an answer. After a
        // failed write this exchange is skipped.
        SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ignored;
    stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    // The value carries no meaning: within wraps its result in std::optional, which cannot hold
    // void.
    co_return true;
}

}  // namespace

awaitable<void> serve_nvhttp_connection(tcp::socket socket, tcp::endpoint peer,
                                        std::shared_ptr<const PortableGameStreamTransport> transport,
                                        std::weak_ptr<NvHttpDirectControl> runtime, std::uint64_t instance,
                                        NvHttpTimeLimits limits, std::shared_ptr<std::atomic<bool>> spoke) {
    SSL* session = SSL_new(transport->tls_identity->server_config());
    if (session == nullptr) {
        log::debug(kNvhttpConnectionLogTarget, "Rejected portable NVHTTP TLS peer {}: {}", endpoint_text(peer),
                   PortableGameStreamHostError::tls_handshake(peer, "could not create a TLS session").message());
        co_return;
    }
    // The stream takes ownership of the session and frees it on destruction, so there is no
    // SSL_free here.
    TlsStream stream(std::move(socket), session);
    const auto handshake_failure = co_await handshake_nvhttp(stream, limits.handshake, *spoke);
    // Comes before the failure text is used, because a cancelled handshake can look like a timeout
    // and should not be logged as a rejected peer.
    if (co_await cancelled()) co_return;
    if (handshake_failure) {
        log::debug(kNvhttpConnectionLogTarget, "Rejected portable NVHTTP TLS peer {}: {}", endpoint_text(peer),
                   PortableGameStreamHostError::tls_handshake(peer, *handshake_failure).message());
        co_return;
    }
    auto response = co_await answer_request(stream, peer, runtime, instance, limits.request_head);
    if (co_await cancelled()) co_return;
    // async_write refers to these bytes without copying them, so the reply has to stay in this
    // frame until the write has ended.
    const SecretString reply = frame_nvhttp_reply(std::move(response));
    // The result is dropped, since sent or timed out, the connection ends here: the socket closes
    // as the stream is destroyed.
    co_await within(limits.reply, write_reply(stream, reply));
}

}  // namespace lumaris::service
