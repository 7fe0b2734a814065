/*
 * Compares two snapshots field by field, with the cheap generation test first.
 */
#include "gamestream/authenticated_peer_source.hpp"

#include <netinet/in.h>

namespace lumaris::service {

namespace {

bool same_peer(const boost::asio::ip::udp::endpoint& a, const boost::asio::ip::udp::endpoint& b) {
    if (a != b) return false;
    // An IPv4 endpoint holds a `sockaddr_in`, so the casts below are valid only past this line.
    if (!a.address().is_v6()) return true;
    // asio compares address, scope and port, but not the flow information.
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(a.data());
    const auto* b6 = reinterpret_cast<const sockaddr_in6*>(b.data());
    return a6->sin6_flowinfo == b6->sin6_flowinfo;
}

}  // namespace

bool same_destination(const AuthenticatedGameStreamPeerSnapshot& a, const AuthenticatedGameStreamPeerSnapshot& b) {
    // Once both sides are known to agree on having a peer, testing `a.peer` alone is enough to
    // dereference both.
    if (a.generation != b.generation || a.peer.has_value() != b.peer.has_value()) return false;
    if (a.peer && !same_peer(*a.peer, *b.peer)) return false;
    return a.source_route == b.source_route;
}

}  // namespace lumaris::service
