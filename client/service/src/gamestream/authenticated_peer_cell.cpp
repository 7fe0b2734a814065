/*
 * Keeps one channel's peer, route and generation together under a mutex. Both writers take the
 * lock and advance the generation before they store anything, so a stored change has a new number.
 * A route has to be set before the first `update` with a peer.
 */
#include "gamestream/authenticated_peer_cell.hpp"

#include <limits>

namespace lumaris::service {

std::string AuthenticatedGameStreamPeerError::message() const {
    switch (kind_) {
        case Kind::GenerationExhausted:
            return "authenticated GameStream peer generation is exhausted";
        case Kind::SourceRouteAlreadyBound:
            return "authenticated GameStream source route is already bound";
    }
    return "authenticated GameStream peer cell failed";
}

bool AuthenticatedGameStreamPeerCell::advance_generation() {
    // The caller holds `mutex_`. One more increment would wrap to 0 and could repeat a number that
    // a reader still holds, so the cell is emptied instead.
    if (state_.generation == std::numeric_limits<std::uint64_t>::max()) {
        state_.peer.reset();
        state_.source_route.reset();
        return false;
    }
    ++state_.generation;
    return true;
}

AuthenticatedGameStreamPeerCell::Result AuthenticatedGameStreamPeerCell::update(
    std::optional<boost::asio::ip::udp::endpoint> peer) {
    std::lock_guard lock(mutex_);
    if (!advance_generation()) {
        return std::unexpected(
            AuthenticatedGameStreamPeerError(AuthenticatedGameStreamPeerError::Kind::GenerationExhausted));
    }
    state_.peer = peer;
    // Replacing one peer by another keeps the pinned route; only clearing the peer frees the cell
    // for a new route.
    if (!peer) state_.source_route.reset();
    return {};
}

AuthenticatedGameStreamPeerCell::Result AuthenticatedGameStreamPeerCell::set_source_route(const SourceRoute& route) {
    std::lock_guard lock(mutex_);
    // Tested before the generation advances, so a refused route leaves the cell and its number
    // untouched.
    if (state_.peer || state_.source_route) {
        return std::unexpected(
            AuthenticatedGameStreamPeerError(AuthenticatedGameStreamPeerError::Kind::SourceRouteAlreadyBound));
    }
    if (!advance_generation()) {
        return std::unexpected(
            AuthenticatedGameStreamPeerError(AuthenticatedGameStreamPeerError::Kind::GenerationExhausted));
    }
    state_.source_route = route;
    return {};
}

std::optional<AuthenticatedGameStreamPeerSnapshot> AuthenticatedGameStreamPeerCell::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

}  // namespace lumaris::service
