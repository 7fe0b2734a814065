/*
 * Checks how text lists of addresses become punch targets and how STUN binding requests then reach
 * those targets from the host's channel sockets. Parsing is tested on strings alone, while sending
 * uses real UDP sockets on loopback. The sending test lets the whole schedule finish before it
 * reads anything, so the datagrams wait in the receivers' socket buffers until they are counted.
 */
#include "gamestream/punch.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <set>

#include "gamestream/stun_message.hpp"

namespace lumaris::service::gamestream::punch {
namespace {

namespace asio = boost::asio;

Endpoint at(const char* address, std::uint16_t port) {
    return {asio::ip::make_address(address), port};
}

TEST(PunchTargets, ListKeepsTheFirstFourUsableAddresses) {
    const auto list = parse_punch_list(
        " 203.0.113.5:5000 ,bad,0.0.0.0:1,198.51.100.7:0,192.0.2.1:40000,192.0.2.2:40001,192.0.2.3:40002,"
        "192.0.2.4:40003");
    EXPECT_EQ(list, (std::vector{at("203.0.113.5", 5000), at("192.0.2.1", 40000), at("192.0.2.2", 40001),
                                 at("192.0.2.3", 40002)}));

    EXPECT_EQ(parse_punch_list("[2001:db8::1]:9,[::]:9"), std::vector{at("2001:db8::1", 9)});
    for (const char* refused : {"", ",", "192.0.2.1", "192.0.2.1:", "192.0.2.1:65536", "192.0.2.1:-1", "2001:db8::1:9",
                                "[2001:db8::1]9", "192.0.2:9", "host.example:9"}) {
        EXPECT_TRUE(parse_punch_list(refused).empty()) << refused;
    }
}

TEST(PunchTargets, QueryKeysNameTheChannels) {
    const auto targets = parse_viewer_punch_targets(
        {{"punchvideo", "192.0.2.1:1"}, {"punchcontrol", "192.0.2.3:3,192.0.2.4:4"}, {"other", "192.0.2.9:9"}});
    EXPECT_EQ(targets.video, std::vector{at("192.0.2.1", 1)});
    EXPECT_TRUE(targets.audio.empty());
    EXPECT_EQ(targets.control, (std::vector{at("192.0.2.3", 3), at("192.0.2.4", 4)}));
    EXPECT_TRUE(parse_viewer_punch_targets({}).empty());
}

// Port 0 lets the system pick a free port, so tests must ask local_endpoint() for the real one.
udp::SharedUdpSocket host_socket(asio::io_context& io) {
    return std::make_shared<udp::GameStreamUdpSocket>(udp::Socket(io, at("127.0.0.1", 0)));
}

TEST(Punching, FiveRoundsOfFreshBindingRequestsFromEachChannelSocket) {
    asio::io_context io;
    const auto video = host_socket(io);
    const auto audio = host_socket(io);
    const auto control = host_socket(io);
    udp::Socket viewer_video_a(io, at("127.0.0.1", 0));
    udp::Socket viewer_video_b(io, at("127.0.0.1", 0));
    udp::Socket viewer_audio(io, at("127.0.0.1", 0));

    const auto started = std::chrono::steady_clock::now();
    spawn_punches_with_source(video, audio, control,
                              {.video = {viewer_video_a.local_endpoint(), viewer_video_b.local_endpoint()},
                               .audio = {viewer_audio.local_endpoint()}},
                              SourceRoute{.local_ip = asio::ip::make_address_v4("127.0.0.1"), .interface_index = 1});
    // run_for returns as soon as no work is left, so five seconds is a ceiling and not the usual
    // duration.
    io.run_for(std::chrono::seconds(5));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200)) << "four 50 ms pauses";

    std::set<std::vector<std::uint8_t>> requests;
    const auto drain = [&requests](udp::Socket& socket, const Endpoint& expected_sender) {
        // Without this the read after the last datagram would block forever; now it fails and ends
        // the loop.
        socket.non_blocking(true);
        std::size_t count = 0;
        while (true) {
            // Larger than a bare STUN header, so an overlong request shows up as a wrong size
            // instead of being cut to fit.
            std::vector<std::uint8_t> buffer(64);
            Endpoint sender;
            boost::system::error_code error;
            const auto size = socket.receive_from(asio::buffer(buffer), sender, 0, error);
            if (error) return count;
            buffer.resize(size);
            EXPECT_EQ(sender, expected_sender);
            EXPECT_EQ(size, stun::kHeaderSize);
            EXPECT_EQ(buffer[1], stun::kBindingRequest);
            requests.insert(buffer);
            ++count;
        }
    };
    EXPECT_EQ(drain(viewer_video_a, video->local_endpoint()), 5u);
    EXPECT_EQ(drain(viewer_video_b, video->local_endpoint()), 5u);
    EXPECT_EQ(drain(viewer_audio, audio->local_endpoint()), 5u);
    // Whole datagrams are compared, so a repeated one would bring the total below 3 receivers x 5
    // rounds = 15.
    EXPECT_EQ(requests.size(), 15u) << "every punch has its own transaction id";
}

TEST(Punching, NoTargetsStartsNothing) {
    asio::io_context io;
    spawn_punches_with_source(host_socket(io), host_socket(io), host_socket(io), {}, std::nullopt);
    EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
}  // namespace lumaris::service::gamestream::punch
