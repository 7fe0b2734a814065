/*
 * Checks UDP sending, port binding and address discovery against real kernel routing inside
 * throwaway network namespaces. A socket belongs for good to the namespace its thread was in when
 * it was made, so the tests enter a namespace only to create sockets, look up interfaces or bind
 * the transport, and do the later sending and receiving from outside. The two-host fixture
 * provides the veth link and the io_context that its tests drive by hand. The address discovery
 * cases build a fresh namespace each and do the whole lookup inside it. Where the system cannot
 * provide namespaces or links, the tests skip instead of failing.
 */
#include <net/if.h>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "../transport_test_support.hpp"
#include "gamestream_transport/portable_gamestream_transport.hpp"

// A host namespace and a viewer namespace joined by a veth pair. The host's end holds two
// addresses, 198.51.100.1 (first, so the system's own choice) and 198.51.100.2, and the
// default route; the viewer's end holds 198.51.100.9.
namespace lumaris::service {
namespace {

namespace asio = boost::asio;
namespace gudp = gamestream::udp;
using asio::ip::tcp;
using asio::ip::udp;
using testing_support::complete;
using testing_support::TestNetworkNamespace;

const auto kHostPrimary = asio::ip::make_address("198.51.100.1");
const auto kHostSecondary = asio::ip::make_address("198.51.100.2");
const auto kViewer = asio::ip::make_address("198.51.100.9");

class TwoHostNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        auto host = TestNetworkNamespace::create();
        if (!host) GTEST_SKIP() << host.error();
        auto viewer = TestNetworkNamespace::create();
        if (!viewer) GTEST_SKIP() << viewer.error();
        host_ = std::move(*host);
        viewer_ = std::move(*viewer);
        // The chain stops at the first command that fails, and its order matters: the pair must
        // exist before either end is configured, .1 must be added before .2 to become the primary
        // address, and the default route is accepted only once gs0 is up.
        const bool linked = host_->ip("link add gs0 type veth peer name gs1 netns " + viewer_->name()) &&
                            host_->ip("link set gs0 up") && viewer_->ip("link set gs1 up") &&
                            host_->ip("addr add 198.51.100.1/24 dev gs0") &&
                            host_->ip("addr add 198.51.100.2/24 dev gs0") &&
                            viewer_->ip("addr add 198.51.100.9/24 dev gs1") && host_->ip("route add default dev gs0");
        if (!linked) GTEST_SKIP() << "cannot build a veth link between namespaces";
    }

    // Runs `make` with the calling thread inside the host namespace.
    template <typename Make>
    auto in_host(Make make) {
        // Held in a named variable so that the thread is still inside while make() runs and its
        // result is built.
        const auto entered = host_->enter();
        if (!entered) throw std::runtime_error("cannot enter the host namespace");
        return make();
    }
    template <typename Make>
    auto in_viewer(Make make) {
        const auto entered = viewer_->enter();
        if (!entered) throw std::runtime_error("cannot enter the viewer namespace");
        return make();
    }

    std::uint32_t host_interface() {
        // Interface indexes are counted per namespace, so the lookup has to happen inside the
        // host's; outside it, "gs0" would give 0 or some other link.
        return in_host([] { return if_nametoindex("gs0"); });
    }

    asio::io_context io_;
    std::unique_ptr<TestNetworkNamespace> host_;
    std::unique_ptr<TestNetworkNamespace> viewer_;
};

TEST_F(TwoHostNetwork, ReplyLeavesFromTheAddressTheRequestArrivedOn) {
    auto host = in_host([this] {
        auto socket = std::make_shared<gudp::GameStreamUdpSocket>(udp::socket(io_, {asio::ip::address_v4::any(), 0}));
        // The socket is bound to the wildcard address, so its local endpoint cannot tell which of
        // the two host addresses a datagram reached. That has to come with each received packet.
        EXPECT_TRUE(gudp::enable_packet_info(socket->socket()));
        return socket;
    });
    auto viewer = in_viewer([this] { return udp::socket(io_, {kViewer, 0}); });
    const auto port = host->local_endpoint().port();

    // Aimed at the secondary address on purpose: had the viewer used the primary, a pinned reply
    // and the system's own choice would carry the same source and the test could not tell them
    // apart.
    viewer.send_to(asio::buffer("hello", 5), udp::endpoint(kHostSecondary, port));
    std::array<std::uint8_t, 64> buffer{};
    ASSERT_TRUE(testing_support::run_until(io_, [&] {
        const auto received = gudp::platform::recv(host->socket(), buffer);
        if (!received) return false;
        EXPECT_EQ(received->source, viewer.local_endpoint());
        EXPECT_EQ(received->route,
                  (SourceRoute{.local_ip = kHostSecondary.to_v4(), .interface_index = host_interface()}));
        // The two replies differ in length, 2 bytes pinned and 3 bytes unpinned, so the viewer can
        // match each one to the source address it came from.
        const auto sent =
            complete(io_, gudp::send_to(host, std::span(buffer.data(), 2), received->source, received->route));
        EXPECT_EQ(sent, 2u);
        EXPECT_EQ(complete(io_, gudp::send_to(host, std::span(buffer.data(), 3), received->source, std::nullopt)), 3u);
        return true;
    }));

    udp::endpoint sender;
    EXPECT_EQ(viewer.receive_from(asio::buffer(buffer), sender), 2u);
    EXPECT_EQ(sender, udp::endpoint(kHostSecondary, port)) << "pinned to the address the viewer reached";
    EXPECT_EQ(viewer.receive_from(asio::buffer(buffer), sender), 3u);
    EXPECT_EQ(sender, udp::endpoint(kHostPrimary, port)) << "unpinned, the system picks its own";
}

TEST_F(TwoHostNetwork, HeldPortMovesTheHostToTheNextWholeBlock) {
    // 47998 is the video port of block 0, whose ports are 47989, 47998, 47999 and 48000. Blocks
    // lie 1000 apart, so block 1 gives the 48989, 48998, 48999 and 49000 expected below. The
    // holder must stay alive until bind() has finished.
    auto holder = in_host([this] { return udp::socket(io_, {asio::ip::address_v4::any(), 47998}); });
    const auto bound = in_host([this] {
        return complete(io_, PortableGameStreamTransport::bind(
                                 {.candidate_blocks = candidate_port_blocks(), .stun = NoStunServer{}}));
    });
    ASSERT_TRUE(bound) << bound.error().message();
    const auto& transport = **bound;
    EXPECT_EQ(transport.block, PortBlock::from_index(1));
    EXPECT_EQ(transport.listener_local.port(), 48989);
    EXPECT_EQ(transport.video_local.port(), 48998);
    EXPECT_EQ(transport.control_local.port(), 48999);
    EXPECT_EQ(transport.audio_local.port(), 49000);
    EXPECT_EQ(transport.advertised_ip, kHostPrimary.to_v4());
    EXPECT_EQ(transport.source_route,
              (SourceRoute{.local_ip = kHostPrimary.to_v4(), .interface_index = host_interface()}));

    // One busy port must give up the whole block, so the TCP port 47989 has to be free again even
    // if it had been bound before the video port failed.
    in_host([this] {
        tcp::acceptor again(io_);
        boost::system::error_code error;
        again.open(tcp::v4(), error);
        again.bind({asio::ip::address_v4::any(), 47989}, error);
        EXPECT_FALSE(error) << "block 0's listener was released: " << error.message();
        return 0;
    });
}

TEST_F(TwoHostNetwork, NoBlockFreeReportsTheLastFailure) {
    // Declared outside the lambda so that the ports stay taken during the bind below. One port per
    // block is enough, because a block counts only when all four of its ports can be bound.
    std::vector<udp::socket> holders;
    in_host([&] {
        for (const auto& block : candidate_port_blocks())
            holders.emplace_back(io_, udp::endpoint(udp::v4(), block.audio_udp));
        return 0;
    });
    const auto bound = in_host([this] {
        return complete(io_, PortableGameStreamTransport::bind(
                                 {.candidate_blocks = candidate_port_blocks(), .stun = NoStunServer{}}));
    });
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().message(),
              "no complete GameStream TCP/UDP port block could be bound: Address already in use");
}

TEST_F(TwoHostNetwork, FullSocketSendWaitsUntilTheSystemTakesTheDatagram) {
    // A slow link keeps sent datagrams queued and charged to the socket's small send buffer.
    if (!host_->exec("tc qdisc add dev gs0 root tbf rate 1mbit burst 1600 latency 500ms")) {
        GTEST_SKIP() << "no token-bucket queue discipline";
    }
    auto host = in_host([this] {
        udp::socket socket(io_, {asio::ip::address_v4::any(), 0});
        // Linux doubles the requested size to 8192 bytes, which a few datagrams fill. The link's
        // queue holds about 64 kB (125000 bytes/s for 0.5 s, plus the burst), so the socket
        // refuses long before the queue would drop anything.
        socket.set_option(asio::socket_base::send_buffer_size(4096));
        return std::make_shared<gudp::GameStreamUdpSocket>(std::move(socket));
    });
    auto viewer = in_viewer([this] { return udp::socket(io_, {kViewer, 0}); });
    // Nothing reads this socket until all sends are done, and one datagram dropped here would keep
    // the final count from ever matching.
    viewer.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    const std::vector<std::uint8_t> datagram(1200, 0x5A);
    const SourceRoute route{.local_ip = kHostSecondary.to_v4(), .interface_index = host_interface()};

    std::size_t accepted = 0;
    // Ends at the first refusal and counts only what was accepted. The limit turns a link that
    // never holds datagrams back into a failure instead of an endless loop.
    while (gudp::try_send_to(host->socket(), datagram, viewer.local_endpoint(), route)) {
        ASSERT_LT(++accepted, 1000u) << "the send buffer never filled";
    }
    // The loop threw its error away, so another attempt shows that the refusal means "full" and
    // not some other failure.
    ASSERT_EQ(gudp::try_send_to(host->socket(), datagram, viewer.local_endpoint(), route).error(),
              asio::error::would_block);
    // At 1 Mbit/s a frame of roughly 1242 bytes takes about 10 ms to leave, so a send that starts
    // on a full buffer has to wait for room and then still report the whole datagram.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(complete(io_, gudp::send_to(host, datagram, viewer.local_endpoint(), route)), datagram.size());
        ++accepted;
    }

    // Equality covers both directions: an accepted datagram that was lost leaves the count short,
    // and a refused one that went out anyway makes it too high. A receive that would block returns
    // 0, which ends the inner loop until the next try.
    std::size_t delivered = 0;
    viewer.non_blocking(true);
    EXPECT_TRUE(testing_support::run_until(io_, [&] {
        std::array<std::uint8_t, 2048> buffer{};
        boost::system::error_code error;
        while (viewer.receive(asio::buffer(buffer), 0, error) == datagram.size()) ++delivered;
        return delivered == accepted;
    }));
}

struct DiscoveryCase {
    const char* name;
    std::vector<std::string> setup;  // `ip` arguments in a fresh namespace
    std::string outcome;             // the address, or the error text

    // GoogleTest finds this through argument-dependent lookup; without it, a failing case would be
    // printed as the raw bytes of the struct.
    friend void PrintTo(const DiscoveryCase& c, std::ostream* out) { *out << c.name; }
};

class LocalAddressDiscovery : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(LocalAddressDiscovery, DefaultRouteDecides) {
    auto network = TestNetworkNamespace::create();
    if (!network) GTEST_SKIP() << network.error();
    for (const auto& command : GetParam().setup) ASSERT_TRUE((*network)->ip(command)) << command;
    const auto entered = (*network)->enter();
    ASSERT_TRUE(entered);
    // The routes consulted are those of the calling thread's namespace, so the guard above must
    // still be alive here. Address and error text are folded into one string, which lets one
    // expectation serve both kinds of case.
    const auto discovered = discover_advertisable_local_ipv4();
    EXPECT_EQ(discovered ? discovered->to_string() : discovered.error().message(), GetParam().outcome);
}

// The three cases mark the boundary: no route is an error, a route that selects loopback is
// refused even though it exists, and a link-local 169.254 address is accepted. The names become
// part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Routes, LocalAddressDiscovery,
    ::testing::Values(
        DiscoveryCase{"NoRoute", {}, "failed to determine an advertisable local IPv4 address: Network is unreachable"},
        DiscoveryCase{"LoopbackOnly",
                      {"route add default dev lo src 127.0.0.1"},
                      "failed to determine an advertisable local IPv4 address: default route selected "
                      "non-advertisable address 127.0.0.1"},
        DiscoveryCase{"LinkLocal",
                      {"link add gs0 type veth peer name gs1", "link set gs0 up", "link set gs1 up",
                       "addr add 169.254.7.7/16 dev gs0", "route add default dev gs0"},
                      "169.254.7.7"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaris::service
