#pragma once

#include <boost/asio/ip/udp.hpp>

#include <expected>
#include <optional>

#include "gamestream/source_route.hpp"
#include "gamestream_control_actor/active_control_session.hpp"
#include "gamestream_control_actor/control_actor_error.hpp"
#include "gamestream_session_guard/session_guard.hpp"

// The checks a request passes once its session's control channel is bound: it must come from
// the bound viewer address and arrive on the local route the session was first reached on.
namespace lumaris::service {

// The session's recorded source must equal the datagram's (family, address and port; for
// IPv6 also flow information and scope), and so must the guard's bound control peer.
std::expected<void, PortableGameStreamControlActorError> require_bound_source(
    GameStreamSessionGuard& guard, const ActiveControlSession& session, GameStreamSessionId session_id,
    const boost::asio::ip::udp::endpoint& source);

// The session's recorded source alone.
std::expected<void, PortableGameStreamControlActorError> require_recorded_source(
    const ActiveControlSession& session, const boost::asio::ip::udp::endpoint& source);

// Both routes absent, or both present with the same interface and local address.
std::expected<void, PortableGameStreamControlActorError> require_same_route(const ActiveControlSession& session,
                                                                            const std::optional<SourceRoute>& route);

// The guard's bound control peer for the session must be the datagram's source.
std::expected<void, PortableGameStreamControlActorError> require_guard_control_peer(
    GameStreamSessionGuard& guard, const ActiveControlSession& session, GameStreamSessionId session_id,
    const boost::asio::ip::udp::endpoint& source);

}  // namespace lumaris::service
