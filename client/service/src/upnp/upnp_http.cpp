/*
 * Carries out blocking HTTP transactions with the gateway, one at a time across the process. The
 * GET and POST functions build a request and hand it to transact, which takes the lock, fills in
 * target and host from the URL and runs the exchange coroutine on a private io_context. The wait
 * for the lock and the exchange draw on the same deadline. Failures to lock, parse, connect, send
 * or read all come back as an empty result, while an HTTP error status is still an answer at that
 * level.
 */
#include "upnp/upnp_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <thread>

#include "native_log.hpp"
#include "upnp/gateway_url.hpp"

namespace lumaris::service::upnp {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Request = http::request<http::string_body>;

constexpr std::chrono::milliseconds kLockPollInterval{1};

std::mutex g_http_io_mutex;

bool valid_header_value(std::string_view value) {
    // The cast matters where char is signed: a byte of 0x80 or more would be negative and wrongly
    // count as below 0x20.
    return std::ranges::none_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

// Takes its arguments by value, so the coroutine owns them across its suspensions.
asio::awaitable<std::optional<SoapAnswer>> exchange(GatewayUrl url, Request request, std::chrono::nanoseconds limit) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // One expiry for the whole exchange: connecting, sending and reading share the limit.
    stream.expires_after(limit);
    const auto [connect_error] =
        co_await stream.async_connect(asio::ip::tcp::endpoint(url.host, url.port), asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return std::nullopt;
    const auto [write_error, written] =
        co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return std::nullopt;

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A body beyond the limit makes the read fail, so the caller gets nothing rather than a
    // truncated text.
    parser.body_limit(kAnswerBodyLimit);
    const auto [read_error, read] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return std::nullopt;
    auto response = parser.release();
    co_return SoapAnswer{.status = response.result_int(), .body = std::move(response.body())};
}

// One transaction: the lock, the time left, then the request on a runtime of its own.
std::optional<SoapAnswer> transact(std::string_view url, Request request, const Deadline& deadline) {
    // The lock comes before the time is measured, so that waiting for it shortens the request. It
    // is held until this function returns, past the end of the exchange.
    const auto lock = lock_http_until(deadline);
    if (!lock) return std::nullopt;
    const auto remaining = deadline.remaining();
    if (remaining <= std::chrono::nanoseconds::zero()) return std::nullopt;
    auto parsed = parse_gateway_url(url);
    if (!parsed) return std::nullopt;
    // Replaces the "/" that the callers put in as a placeholder.
    request.target(parsed->target);
    request.set(http::field::host, parsed->authority());
    // Sets the length header from the body, so the body must be complete by now.
    request.prepare_payload();

    try {
        asio::io_context io(1);
        auto answer = asio::co_spawn(io,
                                     exchange(std::move(*parsed), std::move(request),
                                              std::min<std::chrono::nanoseconds>(remaining, kRequestTimeCap)),
                                     asio::use_future);
        // Returns once the coroutine has finished, so the future is ready and get does not wait;
        // it rethrows whatever the coroutine threw.
        io.run();
        return answer.get();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::unique_lock<std::mutex>> lock_http_until(const Deadline& deadline) {
    // The first try happens before the deadline is looked at, so a free lock is obtained even with
    // no time left.
    std::unique_lock lock(g_http_io_mutex, std::try_to_lock);
    while (!lock.owns_lock()) {
        const auto remaining = deadline.remaining();
        if (remaining <= std::chrono::nanoseconds::zero()) return std::nullopt;
        // std::mutex has no timed wait, and the deadline runs on its own clock and may be
        // abandoned, so both are polled in short sleeps.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(remaining, kLockPollInterval));
        lock.try_lock();
    }
    return lock;
}

std::optional<std::string> http_get_until(std::string_view url, const Deadline& deadline) {
    auto answer = transact(url, Request(http::verb::get, "/", 11), deadline);
    if (!answer) return std::nullopt;
    // The body is returned whatever the status was.
    return std::move(answer->body);
}

std::optional<SoapAnswer> soap_post_response_until(const Control& control, std::string_view action, std::string body,
                                                   const Deadline& deadline) {
    const std::string soap_action = "\"" + control.service_type + "#" + std::string(action) + "\"";
    // Refused before any connection is made, since a control character such as a line break could
    // end the header early.
    if (!valid_header_value(soap_action)) return std::nullopt;
    Request request(http::verb::post, "/", 11);
    request.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
    request.set("soapaction", soap_action);
    request.body() = std::move(body);
    return transact(control.control_url, std::move(request), deadline);
}

std::optional<std::string> soap_post_until(const Control& control, std::string_view action, std::string body,
                                           const Deadline& deadline) {
    auto answer = soap_post_response_until(control, action, std::move(body), deadline);
    if (!answer) return std::nullopt;
    // Callers of this function cannot tell an error status from no answer; those that need the
    // difference use soap_post_response_until.
    if (!is_success_status(answer->status)) {
        log::debug(kLogTarget, "UPnP {} returned HTTP {}", action, answer->status);
        return std::nullopt;
    }
    return std::move(answer->body);
}

}  // namespace lumaris::service::upnp
