/*
 * Checks the cell that holds the authenticated peer and the source route pinned for it. Each
 * accepted write raises a generation number, and snapshots are compared to see what a write or a
 * refusal changed. The route can be pinned once and stays until the peer is cleared.
 */
#include "gamestream/authenticated_peer_cell.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace lumaris::service {
namespace {

using boost::asio::ip::udp;
using PeerErrorKind = AuthenticatedGameStreamPeerError::Kind;

const udp::endpoint kViewer(boost::asio::ip::make_address("203.0.113.5"), 40000);
const SourceRoute kRoute{.local_ip = boost::asio::ip::make_address_v4("192.168.1.20"), .interface_index = 3};

// Returns a copy, so a state taken before a write can be compared with the one after it.
AuthenticatedGameStreamPeerSnapshot state(const AuthenticatedGameStreamPeerCell& cell) {
    return *cell.snapshot();
}

TEST(AuthenticatedPeerCell, RouteIsPinnedOnceBeforeThePeer) {
    AuthenticatedGameStreamPeerCell cell;
    EXPECT_FALSE(state(cell).peer);
    EXPECT_EQ(state(cell).generation, 0u);

    ASSERT_TRUE(cell.set_source_route(kRoute));
    // Even an identical route is refused; pinning is not idempotent.
    EXPECT_EQ(cell.set_source_route(kRoute).error().kind(), PeerErrorKind::SourceRouteAlreadyBound);
    ASSERT_TRUE(cell.update(kViewer));
    EXPECT_EQ(state(cell).peer, kViewer);
    EXPECT_EQ(state(cell).source_route, kRoute);
    // One step for the route and one for the peer; the refused second pin did not count.
    EXPECT_EQ(state(cell).generation, 2u);

    const auto refused = cell.set_source_route(kRoute);
    EXPECT_EQ(refused.error().message(), "authenticated GameStream source route is already bound");
    EXPECT_EQ(state(cell).generation, 2u) << "a refusal changes nothing";

    // Clearing the peer unpins the route, so the next control session can pin its own.
    ASSERT_TRUE(cell.update(std::nullopt));
    EXPECT_FALSE(state(cell).source_route);
    EXPECT_TRUE(cell.set_source_route(kRoute));
}

TEST(AuthenticatedPeerCell, EveryWriteIsANewDestination) {
    AuthenticatedGameStreamPeerCell cell;
    ASSERT_TRUE(cell.update(kViewer));
    const auto before = state(cell);
    // The endpoint is the same but the generation is not, so a holder of the old snapshot can tell
    // that the destination was written again.
    ASSERT_TRUE(cell.update(kViewer));
    EXPECT_EQ(state(cell).peer, kViewer);
    EXPECT_FALSE(same_destination(before, state(cell)));
}

TEST(AuthenticatedPeerCell, ExhaustedGenerationEmptiesTheCell) {
    constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
    // Leaves room for exactly two writes: the route takes kLast - 1 and the peer takes kLast.
    AuthenticatedGameStreamPeerCell cell(kLast - 2);
    ASSERT_TRUE(cell.set_source_route(kRoute));
    ASSERT_TRUE(cell.update(kViewer));
    EXPECT_EQ(state(cell).generation, kLast);

    // Unlike the refusal of a second route, this one changes the cell: peer and route are both
    // cleared, because a further write could not be told from an earlier one by its number. The
    // cell then stays unusable, and pinning a route reports exhaustion too.
    const auto refused = cell.update(kViewer);
    EXPECT_EQ(refused.error().message(), "authenticated GameStream peer generation is exhausted");
    EXPECT_FALSE(state(cell).peer);
    EXPECT_FALSE(state(cell).source_route);
    EXPECT_EQ(cell.set_source_route(kRoute).error().kind(), PeerErrorKind::GenerationExhausted);
    EXPECT_FALSE(state(cell).source_route);
}

}  // namespace
}  // namespace lumaris::service
