#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "gamestream/source_route.hpp"

namespace lumaris::service {

// The sending side of a session's bound media socket, as the stream output uses it.
class MediaDatagramSocket {
public:
    virtual ~MediaDatagramSocket() = default;

    // Sends one datagram without waiting, from `route`'s address when one is given. A full
    // socket answers boost::asio::error::would_block; the count of bytes sent may be short.
    virtual std::expected<std::size_t, boost::system::error_code> try_send_to(
        std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& destination,
        const std::optional<SourceRoute>& route) = 0;

    // Completes when the socket can take a datagram again.
    virtual boost::asio::awaitable<boost::system::error_code> wait_writable() = 0;
};

}  // namespace lumaris::service
