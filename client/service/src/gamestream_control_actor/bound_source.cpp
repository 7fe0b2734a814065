/*
 * Decides whether a control datagram comes from the peer and over the route its session is bound
 * to. The source is compared with the endpoint recorded in the session and with the one the
 * session guard holds, and require_bound_source demands both. The route check is separate and
 * compares the local side. A mismatch in any of them gives the same ControlSourceMismatch error,
 * while a failed guard lookup keeps its own error.
 */
#include "gamestream_control_actor/bound_source.hpp"

#include <netinet/in.h>

#include <cstring>

namespace lumaris::service {

namespace {

using ActorError = PortableGameStreamControlActorError;
using boost::asio::ip::udp;

// Endpoint equality ignores IPv6 flow information; a bound source must match it too.
bool same_endpoint(const udp::endpoint& a, const udp::endpoint& b) {
    if (a != b) return false;
    // IPv4 has no further fields to compare. Past this line both endpoints are IPv6, since they
    // compared equal, so each holds a full sockaddr_in6 to copy.
    if (!a.address().is_v6()) return true;
    sockaddr_in6 first{};
    sockaddr_in6 second{};
    std::memcpy(&first, a.data(), sizeof first);
    std::memcpy(&second, b.data(), sizeof second);
    return first.sin6_flowinfo == second.sin6_flowinfo && first.sin6_scope_id == second.sin6_scope_id;
}

ActorError source_mismatch() {
    return ActorError::of(ActorError::Kind::ControlSourceMismatch);
}

}  // namespace

std::expected<void, ActorError> require_recorded_source(const ActiveControlSession& session,
                                                        const udp::endpoint& source) {
    // A session that has no bound source yet refuses every source here, so binding must come
    // before this check.
    if (!session.bound_source || !same_endpoint(*session.bound_source, source)) {
        return std::unexpected(source_mismatch());
    }
    return {};
}

std::expected<void, ActorError> require_guard_control_peer(GameStreamSessionGuard& guard,
                                                           const ActiveControlSession& session,
                                                           GameStreamSessionId session_id,
                                                           const udp::endpoint& source) {
    const auto peer = guard.udp_peer(*session.capability, session_id);
    if (!peer) return std::unexpected(ActorError::guard(peer.error()));
    // The lookup can succeed and still hold no peer; that counts as a mismatch, not as a guard
    // error.
    if (!*peer || !same_endpoint(**peer, source)) return std::unexpected(source_mismatch());
    return {};
}

std::expected<void, ActorError> require_bound_source(GameStreamSessionGuard& guard, const ActiveControlSession& session,
                                                     GameStreamSessionId session_id, const udp::endpoint& source) {
    // The session's own record is tested first, so the guard is asked only about a source that
    // already matches it.
    if (auto recorded = require_recorded_source(session, source); !recorded) return recorded;
    return require_guard_control_peer(guard, session, session_id, source);
}

std::expected<void, ActorError> require_same_route(const ActiveControlSession& session,
                                                   const std::optional<SourceRoute>& route) {
    // Two absent routes match, while one absent route does not. Past this line a present route
    // implies a present session route, which makes the dereference below valid.
    if (session.source_route.has_value() != route.has_value()) return std::unexpected(source_mismatch());
    if (route && (route->interface_index != session.source_route->interface_index ||
                  route->local_ip != session.source_route->local_ip)) {
        return std::unexpected(source_mismatch());
    }
    return {};
}

}  // namespace lumaris::service
