#include "gamestream/udp.hpp"

#include <net/if.h>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <vector>

namespace lumaris::service::gamestream::udp {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

Endpoint at(const char* address, std::uint16_t port) {
    return {asio::ip::make_address(address), port};
}

class SourcePreservingUdp : public ::testing::Test {
protected:
    SourcePreservingUdp() : host_(io_, at("0.0.0.0", 0)), viewer_(io_, at("127.0.0.1", 0)) {
        EXPECT_TRUE(enable_packet_info(host_));
    }

    std::uint16_t host_port() const { return host_.local_endpoint().port(); }

    Endpoint viewer_sends(const char* host_address, const Bytes& payload) {
        viewer_.send_to(asio::buffer(payload), at(host_address, host_port()));
        return viewer_.local_endpoint();
    }

    // Blocks while nothing has arrived, so call it after a send that is known to have succeeded.
    std::pair<Bytes, Endpoint> viewer_receives() {
        Bytes buffer(256);
        Endpoint sender;
        const auto size = viewer_.receive_from(asio::buffer(buffer), sender);
        buffer.resize(size);
        return {buffer, sender};
    }

    // Declared before the sockets, which need it when they are built and until they are destroyed.
    asio::io_context io_;
    Socket host_;
    Socket viewer_;
};

TEST_F(SourcePreservingUdp, ReplyLeavesFromTheAddressTheRequestReached) {
    // Both addresses are the host's own; the system would answer from 127.0.0.1 by itself.
    const auto viewer = viewer_sends("127.0.0.2", {1, 2, 3});
    Bytes buffer(64);
    const auto received = platform::recv(host_, buffer);
    ASSERT_TRUE(received) << received.error().message();
    EXPECT_EQ(received->size, 3u);
    EXPECT_EQ(received->source, viewer);
    EXPECT_EQ(received->route.local_ip, asio::ip::make_address_v4("127.0.0.2"));
    EXPECT_EQ(received->route.interface_index, if_nametoindex("lo"));

    const Bytes reply = {9, 8};
    ASSERT_EQ(try_send_to(host_, reply, received->source, received->route), 2u);
    EXPECT_EQ(viewer_receives(), std::pair(reply, at("127.0.0.2", host_port())));

    // The control case: with no route the system picks the source, so the route is what made the
    // difference above.
    ASSERT_EQ(try_send_to(host_, reply, received->source, std::nullopt), 2u);
    EXPECT_EQ(viewer_receives().second, at("127.0.0.1", host_port()));
}

TEST_F(SourcePreservingUdp, ReceiveRefusals) {
    Bytes buffer(4);
    EXPECT_EQ(platform::recv(host_, buffer).error(), asio::error::would_block);

    // Five bytes for a four-byte buffer: the datagram is refused whole instead of being handed
    // over cut short.
    viewer_sends("127.0.0.1", {1, 2, 3, 4, 5});
    const auto truncated = platform::recv(host_, buffer);
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().message(), "truncated UDP datagram or source metadata");
    EXPECT_EQ(truncated.error(), boost::system::errc::bad_message);
    EXPECT_EQ(platform::recv(host_, buffer).error(), asio::error::would_block) << "the refused datagram is consumed";

    // This socket did not go through enable_packet_info, so its one-byte datagram is refused
    // although it fits the buffer.
    Socket plain(io_, at("127.0.0.1", 0));
    viewer_.send_to(asio::buffer(Bytes{1}), plain.local_endpoint());
    const auto without_metadata = platform::recv(plain, buffer);
    ASSERT_FALSE(without_metadata);
    EXPECT_EQ(without_metadata.error().message(), "IPv4 source metadata was not supplied");
}

TEST_F(SourcePreservingUdp, RoutedSendsRefuseWhatCannotBePinned) {
    const Bytes datagram = {1};
    // A well-formed IPv4 route, so the IPv6 destination is what causes the refusal.
    const SourceRoute loopback{.local_ip = asio::ip::make_address_v4("127.0.0.1"), .interface_index = 1};
    const auto to_ipv6 = try_send_to(host_, datagram, at("::1", 9), loopback);
    ASSERT_FALSE(to_ipv6);
    EXPECT_EQ(to_ipv6.error().message(), "source-preserving UDP requires IPv4");

    for (const char* source : {"0.0.0.0", "255.255.255.255", "224.0.0.1", "239.255.255.255"}) {
        const SourceRoute route{.local_ip = asio::ip::make_address_v4(source), .interface_index = 1};
        const auto sent = try_send_to(host_, datagram, viewer_.local_endpoint(), route);
        ASSERT_FALSE(sent) << source;
        EXPECT_EQ(sent.error().message(), "invalid UDP source address") << source;
    }
    // Without this the check for silence would wait forever.
    viewer_.non_blocking(true);
    boost::system::error_code nothing;
    Bytes buffer(8);
    viewer_.receive(asio::buffer(buffer), 0, nothing);
    EXPECT_EQ(nothing, asio::error::would_block) << "no refused datagram left the host";
}

TEST(AdvertisedRoute, FindsTheInterfaceHoldingTheAddress) {
    const auto loopback = advertised_route(asio::ip::make_address_v4("127.0.0.1"));
    ASSERT_TRUE(loopback) << loopback.error().message();
    EXPECT_EQ(loopback->interface_index, if_nametoindex("lo"));

    const auto gone = advertised_route(asio::ip::make_address_v4("192.0.2.77"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "advertised UDP source no longer belongs to a local interface");
    EXPECT_EQ(gone.error(), boost::system::errc::address_not_available);
}

}  // namespace
}  // namespace lumaris::service::gamestream::udp
