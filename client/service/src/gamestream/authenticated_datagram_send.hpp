#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "gamestream/authenticated_peer_source.hpp"
#include "gamestream/media_datagram_socket.hpp"

namespace lumaris::service {

enum class DatagramSendOutcome { Sent, DestinationChanged };

// Sends one whole datagram to `destination`'s peer (from its pinned route, if any). Before
// every attempt `still_current` must confirm that the destination has not changed; a full
// socket is waited on and the same datagram tried again, so nothing is dropped for lack of
// buffer space. Errors carry their text; a short send is an error.
boost::asio::awaitable<std::expected<DatagramSendOutcome, std::string>> send_to_authenticated_destination(
    MediaDatagramSocket& socket, std::span<const std::uint8_t> datagram,
    const AuthenticatedGameStreamPeerSnapshot& destination, const std::function<bool()>& still_current);

}  // namespace lumaris::service
