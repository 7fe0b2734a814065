/*
 * Drives the keepalive loop over loopback sockets against a STUN server and counts the success
 * answers that come back. The fixture owns one io_context, and the tests pump it themselves
 * through run_until, so nothing progresses in the background. Each test spawns the loop with
 * start_loop, which subscribes it to sender_, then watches the sockets and loop_ended_ to learn
 * whether the loop is sending or has ended.
 */
#include "gamestream_transport/stun_keepalive.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "gamestream/stun_message.hpp"
#include "transport_test_support.hpp"

namespace lumaris::service {
namespace {

namespace asio = boost::asio;
namespace gudp = gamestream::udp;
using asio::ip::tcp;
using asio::ip::udp;
using testing_support::complete;
using testing_support::run_until;

const auto kStunKeepaliveLoopback = asio::ip::make_address("127.0.0.1");

// Counts the STUN success answers that reached one of the transport's sockets.
std::size_t answers_waiting(gudp::GameStreamUdpSocket& socket) {
    std::size_t answers = 0;
    std::array<std::uint8_t, 2048> buffer{};
    // Reading drains the socket, so an answer counted here is not seen by a later call.
    while (const auto received = gudp::try_receive_from(socket.socket(), buffer)) {
        // The size is checked first because the buffer is reused: a shorter datagram would
        // otherwise be judged by bytes left from the one before. 0x0101 is the Binding success
        // type.
        if (received->size >= gamestream::stun::kHeaderSize && buffer[0] == 0x01 && buffer[1] == 0x01) ++answers;
    }
    return answers;
}

class StunKeepalive : public ::testing::Test {
protected:
    static constexpr std::chrono::milliseconds kInterval{60};

    void SetUp() override {
        auto server = testing_support::CoturnStunServer::start();
        // Skipping here also skips the test body, so the tests can rely on server_ being set.
        if (!server) GTEST_SKIP() << server.error();
        server_ = std::move(*server);
        auto bound = complete(
            io_, PortableGameStreamTransport::bind({.candidate_blocks = {testing_support::free_loopback_block()},
                                                    .stun = server_->endpoint(),
                                                    .bind_address = kStunKeepaliveLoopback}));
        ASSERT_TRUE(bound) << bound.error().message();
        transport_ = std::move(*bound);
    }

    void start_loop(std::shared_ptr<const PortableGameStreamTransport> transport) {
        // The completion handler ignores the exception, so loop_ended_ means that the loop is
        // over, whether it returned or threw.
        asio::co_spawn(io_,
                       run_stun_keepalive_loop(std::move(transport), sender_->subscribe(io_.get_executor()), kInterval),
                       [this](const std::exception_ptr&) { loop_ended_ = true; });
    }

    // Runs until every socket has seen `count` more answers.
    bool every_socket_answered(std::size_t count) {
        // Each poll drains the sockets, so the counts must accumulate across polls. They start at
        // zero on every call, which leaves out answers seen by earlier calls.
        std::array<std::size_t, 3> seen{};
        return run_until(io_, [&] {
            seen[0] += answers_waiting(*transport_->video_socket);
            seen[1] += answers_waiting(*transport_->audio_socket);
            seen[2] += answers_waiting(*transport_->control_socket);
            return std::ranges::all_of(seen, [count](std::size_t n) { return n >= count; });
        });
    }

    asio::io_context io_;
    std::unique_ptr<testing_support::CoturnStunServer> server_;
    std::shared_ptr<PortableGameStreamTransport> transport_;
    // Optional so that a test can destroy the sender while the loop still holds its subscription.
    std::optional<ShutdownSender> sender_{std::in_place};
    bool loop_ended_ = false;
};

TEST_F(StunKeepalive, EverySocketIsKeptAliveUntilShutdown) {
    start_loop(transport_);
    // The condition never holds, so this is a plain wait of 30 ms, half of the 60 ms interval.
    run_until(
        io_, [] { return false; }, kInterval / 2);
    EXPECT_EQ(answers_waiting(*transport_->video_socket), 0u) << "the first keepalive waits one interval";
    ASSERT_TRUE(every_socket_answered(2));

    sender_->send(false);
    ASSERT_TRUE(every_socket_answered(1)) << "a false signal leaves the loop running";
    EXPECT_FALSE(loop_ended_);

    sender_->send(true);
    EXPECT_TRUE(run_until(io_, [this] { return loop_ended_; }));
}

TEST_F(StunKeepalive, DroppingTheSenderEndsTheLoop) {
    start_loop(transport_);
    ASSERT_TRUE(every_socket_answered(1));
    sender_.reset();
    EXPECT_TRUE(run_until(io_, [this] { return loop_ended_; }));
}

TEST_F(StunKeepalive, WithoutAServerNothingIsSent) {
    // Leaves the STUN endpoint unset but shares the fixture's sockets, so an answer to a stray
    // keepalive would arrive where the last check looks.
    auto without_stun = std::make_shared<PortableGameStreamTransport>(PortableGameStreamTransport{
        .listener = tcp::acceptor(io_),
        .video_socket = transport_->video_socket,
        .audio_socket = transport_->audio_socket,
        .control_socket = transport_->control_socket,
        .source_route = transport_->source_route,
    });
    start_loop(without_stun);
    EXPECT_TRUE(run_until(io_, [this] { return loop_ended_; }));
    // Two intervals, 120 ms, give a wrongly sent keepalive time to be answered.
    run_until(
        io_, [] { return false; }, 2 * kInterval);
    EXPECT_EQ(answers_waiting(*transport_->video_socket), 0u);
}

}  // namespace
}  // namespace lumaris::service
