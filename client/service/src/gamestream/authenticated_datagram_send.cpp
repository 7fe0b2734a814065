/*
 * Sends one datagram in a loop: check the destination, try to send without blocking, and on a full
 * socket suspend until it can be written, then start over. Each other result ends the coroutine.
 */
#include "gamestream/authenticated_datagram_send.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>

namespace lumaris::service {

boost::asio::awaitable<std::expected<DatagramSendOutcome, std::string>> send_to_authenticated_destination(
    MediaDatagramSocket& socket, std::span<const std::uint8_t> datagram,
    const AuthenticatedGameStreamPeerSnapshot& destination, const std::function<bool()>& still_current) {
    while (true) {
        // Checked again after a wait because the destination may change while the coroutine is
        // suspended. Testing `peer` here also keeps the dereference below valid.
        if (!still_current() || !destination.peer) co_return DatagramSendOutcome::DestinationChanged;
        const auto sent = socket.try_send_to(datagram, *destination.peer, destination.source_route);
        if (!sent && sent.error() == boost::asio::error::would_block) {
            // A true result is the wait's own error, which ends the send.
            if (const auto waited = co_await socket.wait_writable()) co_return std::unexpected(waited.message());
            continue;
        }
        if (!sent) co_return std::unexpected(sent.error().message());
        if (*sent < datagram.size()) {
            co_return std::unexpected(
                fmt::format("UDP datagram was truncated while sending: {}/{} bytes", *sent, datagram.size()));
        }
        co_return DatagramSendOutcome::Sent;
    }
}

}  // namespace lumaris::service
