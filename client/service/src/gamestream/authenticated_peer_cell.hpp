#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "gamestream/authenticated_peer_source.hpp"
#include "gamestream/source_route.hpp"

namespace lumaris::service {

class AuthenticatedGameStreamPeerError {
public:
    enum class Kind { GenerationExhausted, SourceRouteAlreadyBound };

    explicit AuthenticatedGameStreamPeerError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string message() const;

    friend bool operator==(const AuthenticatedGameStreamPeerError&, const AuthenticatedGameStreamPeerError&) = default;

private:
    Kind kind_;
};

// Where one media channel of a session may send: the viewer's authenticated address and the
// local route media must leave from. Written by the control actor, the punch loop and the
// runtime; read by the stream output before every frame and datagram. Every write advances
// the generation, so readers notice even a rewrite of the same address.
class AuthenticatedGameStreamPeerCell final : public AuthenticatedPeerSource {
public:
    using Result = std::expected<void, AuthenticatedGameStreamPeerError>;

    AuthenticatedGameStreamPeerCell() = default;
    // A cell whose history starts at `generation`.
    explicit AuthenticatedGameStreamPeerCell(std::uint64_t generation) { state_.generation = generation; }

    // Records the peer; none clears the cell and unpins its route.
    Result update(std::optional<boost::asio::ip::udp::endpoint> peer);
    // Pins the route once, before any peer is recorded.
    Result set_source_route(const SourceRoute& route);
    // The lock guards only copies that cannot fail, so the cell can always be read.
    std::optional<AuthenticatedGameStreamPeerSnapshot> snapshot() const override;

private:
    // Clears the cell when the generation cannot advance any more.
    bool advance_generation();

    mutable std::mutex mutex_;
    AuthenticatedGameStreamPeerSnapshot state_;
};

}  // namespace lumaris::service
