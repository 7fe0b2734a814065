#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gamestream/authenticated_peer_cell.hpp"
#include "gamestream/source_route.hpp"
#include "gamestream/udp_socket.hpp"
#include "gamestream_session_guard/session_types.hpp"
#include "shutdown_signal.hpp"

namespace lumaris::service {

// What a punch loop asks of the host runtime that spawned it: record the punch's source as the
// session's media peer, or answer why not.
class GameStreamMediaPeerBinder {
public:
    virtual ~GameStreamMediaPeerBinder() = default;
    // Serialised with the runtime's other operations, so it may wait for them.
    virtual boost::asio::awaitable<std::expected<void, std::string>> bind_media_peer(
        std::uint64_t host_instance, GameStreamSessionId session, GameStreamUdpChannel channel,
        boost::asio::ip::udp::endpoint source, SourceRoute local_route) = 0;
};

// The session id of a viewer's punch: exactly 5 bytes, 0x00 and a little-endian id that is not 0.
std::optional<GameStreamSessionId> parse_media_punch(std::span<const std::uint8_t> datagram);

// One session's channel as the runtime hands it to `record_punched_media_peer`, under its locks.
struct PunchedMediaChannel {
    AuthenticatedGameStreamPeerCell& cell;
    // The session guard's binding of this channel to a source, or its refusal.
    std::function<std::expected<GameStreamUdpPeerBinding, std::string>(const boost::asio::ip::udp::endpoint&)>
        bind_udp_peer;
    // Raises the session's key-frame request.
    std::function<void()> latch_keyframe_request;
};

// Records a punch's source as the channel's media peer. The punch must arrive on the route the
// control channel pinned (or neither has one) and pass the session guard; video that moved to a
// new address asks for a key frame.
std::expected<void, std::string> record_punched_media_peer(const PunchedMediaChannel& session,
                                                           GameStreamUdpChannel channel,
                                                           const boost::asio::ip::udp::endpoint& source,
                                                           const SourceRoute& local_route);

// Reads viewer punches on one media socket until shutdown or until the runtime is gone.
boost::asio::awaitable<void> run_media_punch_loop(std::weak_ptr<GameStreamMediaPeerBinder> runtime,
                                                  std::uint64_t host_instance, gamestream::udp::SharedUdpSocket socket,
                                                  GameStreamUdpChannel channel, ShutdownReceiver shutdown);

}  // namespace lumaris::service
