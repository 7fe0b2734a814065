/*
 * Checks the port arithmetic, the binding of a complete port block and the transport built on it,
 * using real sockets on loopback. Blocks are tried in the order given, and one that cannot be
 * bound whole is released before the next is tried. A bind is run to its end on a local
 * io_context, after which the tests read the endpoints, the route and the STUN addresses, or the
 * error. STUN is covered switched off, unanswered and answered by a real server. The last test
 * fixes the wording of the host errors, including the prefix that the bind failures carry.
 */
#include "gamestream_transport/portable_gamestream_transport.hpp"

#include <net/if.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "media_test_support.hpp"
#include "transport_test_support.hpp"

namespace lumaris::service {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using testing_support::run;
using namespace std::chrono_literals;

const auto kPortableGamestreamTransportLoopback = asio::ip::make_address("127.0.0.1");

TEST(PortBlock, BlocksMoveAllPortsByThousands) {
    struct Case {
        std::uint16_t k;
        std::optional<PortBlock> block;
    };
    // Index k adds k * 1000 to each base port. Index 17 is the highest that fits, ending at 65000,
    // while 18 would need 65989 for its first port. Index 65535 catches 16-bit arithmetic: the
    // offset would wrap to 64536 and the first port to 46989, which looks like a usable port.
    const Case cases[] = {
        {0, PortBlock{0, 47989, 47998, 47999, 48000}},
        {1, PortBlock{1000, 48989, 48998, 48999, 49000}},
        {15, PortBlock{15000, 62989, 62998, 62999, 63000}},
        {17, PortBlock{17000, 64989, 64998, 64999, 65000}},
        {18, std::nullopt},
        {65535, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(PortBlock::from_index(c.k), c.block) << c.k;

    const auto candidates = candidate_port_blocks();
    // The last candidate is index 15, as 48000 + 15000 = 63000, so the list stops short of the
    // highest index that from_index accepts.
    ASSERT_EQ(candidates.size(), 16u);
    EXPECT_EQ(candidates.front(), PortBlock::from_index(0));
    EXPECT_EQ(candidates.back().audio_udp, 63000);
}

// Tries to bind the port and reports whether that worked. The acceptor closes on return, so the
// probe does not keep the port.
bool tcp_port_free(std::uint16_t port) {
    asio::io_context io;
    tcp::acceptor listener(io);
    boost::system::error_code error;
    // The result of open is overwritten by that of bind, which loses nothing: binding a socket
    // that failed to open fails as well.
    listener.open(tcp::v4(), error);
    listener.bind({kPortableGamestreamTransportLoopback, port}, error);
    return !error;
}

TEST(BindCompleteBlock, ABlockIsTakenWholeOrNotAtAll) {
    asio::io_context io;
    const auto held = testing_support::free_loopback_block();
    const auto spare = testing_support::free_loopback_block();
    // Only one UDP port of the block is taken. Its TCP port stays free, which lets the check below
    // tell whether the listener was given up again.
    udp::socket holder(io, {kPortableGamestreamTransportLoopback, held.audio_udp});

    // The blocked candidate comes first, so getting the spare one shows that the search went on
    // after a failure.
    auto bound = bind_complete_block(io.get_executor(), std::vector{held, spare}, kPortableGamestreamTransportLoopback);
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(bound->block, spare);
    EXPECT_EQ(bound->video.local_endpoint().port(), spare.video_udp);
    EXPECT_TRUE(tcp_port_free(held.nvhttp_tcp)) << "the abandoned block's listener was closed";

    // With no further block to try, the system's reason for the failed bind is what the caller
    // gets.
    const auto none = bind_complete_block(io.get_executor(), std::vector{held}, kPortableGamestreamTransportLoopback);
    EXPECT_EQ(none.error(), "Address already in use");
}

TEST(PortableTransport, BindFailuresCarryTheirCause) {
    asio::io_context io;
    // No bind is attempted here, so there is no system error to quote and the message names the
    // empty list instead.
    const auto empty = run(io, PortableGameStreamTransport::bind({.candidate_blocks = {}, .stun = NoStunServer{}}));
    EXPECT_EQ(empty.error().message(),
              "no complete GameStream TCP/UDP port block could be bound: no candidate port blocks were supplied");

    const auto held = testing_support::free_loopback_block();
    // This time the TCP port is the one in use. The acceptor built from an endpoint binds and
    // listens at once and holds the port until the test ends.
    tcp::acceptor holder(io, {kPortableGamestreamTransportLoopback, held.nvhttp_tcp});
    const auto busy =
        run(io, PortableGameStreamTransport::bind({.candidate_blocks = {held},
                                                   .stun = NoStunServer{},
                                                   .bind_address = kPortableGamestreamTransportLoopback}));
    EXPECT_EQ(busy.error().message(),
              "no complete GameStream TCP/UDP port block could be bound: Address already in use");

    // An address of no interface binds nowhere.
    const auto foreign =
        run(io, PortableGameStreamTransport::bind({.candidate_blocks = {testing_support::free_loopback_block()},
                                                   .stun = NoStunServer{},
                                                   .bind_address = asio::ip::make_address("192.0.2.77")}));
    EXPECT_EQ(foreign.error().kind(), PortableGameStreamHostError::Kind::PortBlockBind);
}

TEST(PortableTransport, BoundTransportReportsItsAddressesAndRoute) {
    asio::io_context io;
    const auto block = testing_support::free_loopback_block();
    // Nothing answers there: the transport is bound all the same, without STUN addresses.
    const udp::endpoint stun(kPortableGamestreamTransportLoopback, testing_support::free_udp_port());
    // One transmission with a 20 ms wait keeps the silent STUN server from holding up the test.
    const auto bound =
        run(io, PortableGameStreamTransport::bind({.candidate_blocks = {block},
                                                   .stun = stun,
                                                   .stun_retry = {.first_wait = 20ms, .transmissions = 1},
                                                   .bind_address = kPortableGamestreamTransportLoopback}));
    ASSERT_TRUE(bound) << bound.error().message();
    // The first star opens the expected value and the second the pointer inside it.
    const auto& transport = **bound;
    EXPECT_EQ(transport.block, block);
    EXPECT_EQ(transport.advertised_ip, kPortableGamestreamTransportLoopback.to_v4());
    // The route names the interface as well as the address. The index is looked up under the name
    // lo, the loopback interface on Linux; on a system without that name the lookup gives 0.
    EXPECT_EQ(transport.source_route, (SourceRoute{.local_ip = kPortableGamestreamTransportLoopback.to_v4(),
                                                   .interface_index = if_nametoindex("lo")}));
    EXPECT_EQ(transport.stun_server, stun);
    EXPECT_FALSE(transport.stun_addresses);
    EXPECT_EQ(transport.listener_local, tcp::endpoint(kPortableGamestreamTransportLoopback, block.nvhttp_tcp));
    EXPECT_EQ(transport.video_local, udp::endpoint(kPortableGamestreamTransportLoopback, block.video_udp));
    EXPECT_EQ(transport.audio_local, udp::endpoint(kPortableGamestreamTransportLoopback, block.audio_udp));
    EXPECT_EQ(transport.control_local, udp::endpoint(kPortableGamestreamTransportLoopback, block.control_udp));

    // Packet information is on: a datagram reports the route it came in on.
    for (const auto& socket : {transport.video_socket, transport.audio_socket, transport.control_socket}) {
        // Port 0 lets the system choose the viewer's port. The datagram goes out before recv,
        // which is called directly and not through the io_context, so it has to be queued by then.
        udp::socket viewer(io, {kPortableGamestreamTransportLoopback, 0});
        viewer.send_to(asio::buffer("x", 1), socket->local_endpoint());
        std::array<std::uint8_t, 8> buffer{};
        const auto received = gamestream::udp::platform::recv(socket->socket(), buffer);
        ASSERT_TRUE(received) << received.error().message();
        // Compares both the local address and the interface index taken from the received datagram
        // with what the transport reported when it was bound.
        EXPECT_EQ(received->route, transport.source_route);
    }
}

TEST(PortableTransport, StunServerGivesEachSocketItsPublicAddress) {
    auto server = testing_support::CoturnStunServer::start();
    // Without a STUN server to start there is nothing to ask, so the test is skipped and does not
    // count as failed.
    if (!server) GTEST_SKIP() << server.error();
    asio::io_context io;
    const auto bound =
        run(io, PortableGameStreamTransport::bind({.candidate_blocks = {testing_support::free_loopback_block()},
                                                   .stun = (*server)->endpoint(),
                                                   .bind_address = kPortableGamestreamTransportLoopback}));
    ASSERT_TRUE(bound) << bound.error().message();
    const auto& transport = **bound;
    ASSERT_TRUE(transport.stun_addresses);
    // Without address translation the server sees the sockets' own addresses.
    EXPECT_EQ(transport.stun_addresses->video, transport.video_local);
    // The three sockets have different ports, so an answer credited to the wrong socket would fail
    // one of these comparisons.
    EXPECT_EQ(transport.stun_addresses->audio, transport.audio_local);
    EXPECT_EQ(transport.stun_addresses->control, transport.control_local);
}

TEST(PortableGameStreamHostErrorText, EachVariantReadsAsTheHostReportsIt) {
    using Error = PortableGameStreamHostError;
    // Backend and capture errors pass their text through unchanged, while the other kinds put the
    // failed step in front of the cause. The handshake error also names the peer as address and
    // port.
    const std::pair<Error, std::string> cases[] = {
        {Error::backend("capture failed: gone"), "capture failed: gone"},
        {Error::capture_runtime("GameStream capture runtime is not running"),
         "GameStream capture runtime is not running"},
        {Error::tls_identity("no key"), "failed to create pinned GameStream TLS identity: no key"},
        {bind_io_error(boost::system::errc::make_error_code(boost::system::errc::address_in_use)),
         "no complete GameStream TCP/UDP port block could be bound: Address already in use"},
        {Error::accept("too many open files"), "failed to accept a GameStream NVHTTP connection: too many open files"},
        {Error::local_address("Network is unreachable"),
         "failed to determine an advertisable local IPv4 address: Network is unreachable"},
        {Error::tls_handshake(tcp::endpoint(asio::ip::make_address("192.0.2.1"), 5000), "handshake timed out"),
         "GameStream TLS handshake from 192.0.2.1:5000 failed: handshake timed out"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace lumaris::service
