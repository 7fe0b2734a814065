#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>

#include "gamestream/source_route.hpp"

namespace lumaris::service {

// One media channel's authenticated destination as read at one moment. Every change of the
// channel advances the generation, so two snapshots are equal only if nothing was written
// in between.
struct AuthenticatedGameStreamPeerSnapshot {
    std::optional<boost::asio::ip::udp::endpoint> peer;
    std::uint64_t generation = 0;
    std::optional<SourceRoute> source_route;
};

// Equal generations, the same peer (IPv6 also the same flow information and scope) and the
// same route.
bool same_destination(const AuthenticatedGameStreamPeerSnapshot& a, const AuthenticatedGameStreamPeerSnapshot& b);

// What the stream output reads of a media channel's authenticated peer cell.
class AuthenticatedPeerSource {
public:
    virtual ~AuthenticatedPeerSource() = default;
    // Nothing when the cell can no longer be read.
    virtual std::optional<AuthenticatedGameStreamPeerSnapshot> snapshot() const = 0;
};

}  // namespace lumaris::service
