#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "gamestream_transport/portable_gamestream_transport.hpp"
#include "shutdown_signal.hpp"

namespace lumaris::service {

inline constexpr std::chrono::seconds kStunKeepaliveInterval{15};

// One Binding Request from each of the video, audio and control sockets to the transport's STUN
// server, from its pinned route. Answers are not awaited; failures are logged.
boost::asio::awaitable<void> send_stun_keepalives(std::shared_ptr<const PortableGameStreamTransport> transport);

// Keeps the NAT bindings of the host's sockets open: keepalives every `interval`, the first one
// an interval after the start, until shutdown. Ends at once when the transport has no server.
boost::asio::awaitable<void> run_stun_keepalive_loop(std::shared_ptr<const PortableGameStreamTransport> transport,
                                                     ShutdownReceiver shutdown,
                                                     std::chrono::milliseconds interval = kStunKeepaliveInterval);

}  // namespace lumaris::service
