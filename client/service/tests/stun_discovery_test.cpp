/*
 * Checks how a host socket learns its public address over STUN, and how the server to ask is
 * chosen. One fixture uses a real coturn server, while the other tests use a scripted server in
 * the same io_context that records requests and answers them well, badly or not at all. The
 * recorded kernel timestamps let the retry test measure the waits between transmissions without
 * depending on when the server coroutine gets to run.
 */
#include "gamestream_transport/stun_discovery.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <thread>

#include "gamestream/stun_message.hpp"
#include "transport_test_support.hpp"

namespace lumaris::service {
namespace {

namespace asio = boost::asio;
namespace gudp = gamestream::udp;
namespace stun = gamestream::stun;
using asio::ip::udp;
using testing_support::complete;
using SteadyClock = std::chrono::steady_clock;

const auto kLoopback = asio::ip::make_address("127.0.0.1");
// The route names both the source address and the interface; "lo" is the loopback interface on
// Linux.
const SourceRoute kLoopbackRoute{.local_ip = kLoopback.to_v4(), .interface_index = if_nametoindex("lo")};
// Three transmissions with doubling waits give up after 40 + 80 + 160 = 280 ms.
const StunRetryPolicy kQuickRetries{.first_wait = std::chrono::milliseconds(40), .transmissions = 3};
// For servers that answer: a retransmission would take a stall far longer than any load makes.
const StunRetryPolicy kPatientRetries{.first_wait = std::chrono::seconds(10), .transmissions = 1};

// Port 0 lets the system pick a free port, so each socket gets its own and the tests can tell them
// apart.
gudp::SharedUdpSocket host_socket(asio::io_context& io) {
    return std::make_shared<gudp::GameStreamUdpSocket>(udp::socket(io, {asio::ip::address_v4::any(), 0}));
}

udp::endpoint on_loopback(const gudp::SharedUdpSocket& socket) {
    return {kLoopback, socket->local_endpoint().port()};
}

class CoturnDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = testing_support::CoturnStunServer::start();
        // A skip in SetUp also keeps the test body from running, so server_ is not used while it
        // is null.
        if (!started) GTEST_SKIP() << started.error();
        server_ = std::move(*started);
    }

    asio::io_context io_;
    std::unique_ptr<testing_support::CoturnStunServer> server_;
};

TEST_F(CoturnDiscovery, LearnsEachSocketsReflexiveAddress) {
    const auto video = host_socket(io_);
    const auto audio = host_socket(io_);
    const auto control = host_socket(io_);
    const auto one = complete(io_, discover_stun_binding(video, server_->endpoint(), kLoopbackRoute));
    EXPECT_EQ(one, on_loopback(video));

    // The video socket is asked about a second time, so an earlier discovery must leave it usable.
    // Three different ports make a mix-up between the results visible.
    const auto all = complete(io_, discover_stun_endpoints(video, audio, control, server_->endpoint(), kLoopbackRoute));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->video, on_loopback(video));
    EXPECT_EQ(all->audio, on_loopback(audio));
    EXPECT_EQ(all->control, on_loopback(control));
}

// A STUN server of the test's own that answers as `reply` says. Each request carries the
// kernel's receive timestamp: on loopback it is taken inside the sender's send call, so gaps
// between requests are the code's own waits however late this server gets to read them.
class ScriptedStunServer {
public:
    using Reply = std::function<asio::awaitable<void>(udp::socket& server, const stun::TransactionId& id,
                                                      const udp::endpoint& client)>;
    using Request = std::pair<std::chrono::system_clock::time_point, std::vector<std::uint8_t>>;

    // The probes run and are read before serve() starts, so they do not show up among the
    // requests. serve() is detached and uses this object, so the io_context must not be run after
    // the server is destroyed.
    ScriptedStunServer(asio::io_context& io, Reply reply) : socket_(io, {kLoopback, 0}), reply_(std::move(reply)) {
        const int on = 1;
        stamping_ = setsockopt(socket_.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0 &&
                    wait_for_stamps_at_send();
        asio::co_spawn(io, serve(), asio::detached);
    }

    // Whether the kernel stamps datagrams as they are sent (it turns stamping on a moment
    // after the first socket asks for it).
    bool stamps_at_send() const { return stamping_; }
    udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    const std::vector<Request>& requests() const { return requests_; }

private:
    struct Datagram {
        std::chrono::system_clock::time_point stamp;
        std::vector<std::uint8_t> bytes;
        udp::endpoint source;
    };

    // Reads one datagram without blocking and returns nothing if none is there. A datagram that
    // came without a timestamp keeps a stamp of zero.
    std::optional<Datagram> receive() {
        std::array<std::uint8_t, 64> buffer{};
        // recvmsg writes cmsghdr records here, which need their alignment; CMSG_SPACE counts the
        // record's header and padding along with the timespec.
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
        sockaddr_in source{};
        iovec part{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_name = &source;
        message.msg_namelen = sizeof source;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const auto size = recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
        if (size < 0) return std::nullopt;
        Datagram datagram{{}, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + size), {}};
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec stamp{};
            // Copied bytewise because CMSG_DATA is not guaranteed to be aligned for a timespec.
            std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
            datagram.stamp =
                std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
        }
        datagram.source = udp::endpoint(asio::ip::address_v4(ntohl(source.sin_addr.s_addr)), ntohs(source.sin_port));
        return datagram;
    }

    // Tells a stamp taken inside the send call from one taken on reading. The time is noted right
    // after the send and the datagram is read at least 2 ms later, so just a stamp made while
    // sending can be no later than `sent`. Probes repeat for up to 5 seconds until one passes.
    bool wait_for_stamps_at_send() {
        udp::socket probe(socket_.get_executor(), {kLoopback, 0});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            probe.send_to(asio::buffer("probe", 5), endpoint());
            // The system clock, because the kernel's stamps are wall-clock time; the deadline uses
            // the steady clock so that a clock change cannot stretch it.
            const auto sent = std::chrono::system_clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            socket_.wait(udp::socket::wait_read);
            const auto probed = receive();
            if (probed && probed->stamp.time_since_epoch().count() != 0 && probed->stamp <= sent) return true;
        }
        return false;
    }

    // Handles one request at a time: the next is not read until the reply coroutine has finished.
    // That also keeps `id` and the source address alive for the reply, which receives them by
    // reference.
    asio::awaitable<void> serve() {
        while (true) {
            const auto [error] =
                co_await socket_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            auto datagram = receive();
            // Readiness may turn out to be false, and a STUN header is 20 bytes long, so anything
            // shorter has no complete transaction id to copy.
            if (!datagram || datagram->bytes.size() < 20) continue;
            stun::TransactionId id{};
            // The transaction id follows the type, length and magic cookie, 2 + 2 + 4 bytes. It is
            // copied before the bytes are moved into requests_ below.
            std::copy_n(datagram->bytes.begin() + 8, id.size(), id.begin());
            requests_.emplace_back(datagram->stamp, std::move(datagram->bytes));
            co_await reply_(socket_, id, datagram->source);
        }
    }

    udp::socket socket_;
    // Keeps the lambda, and with it the captures that its running coroutines refer to.
    Reply reply_;
    bool stamping_ = false;
    std::vector<Request> requests_;
};

// A success answer mapping to `mapped`.
std::vector<std::uint8_t> answer(const stun::TransactionId& id, const udp::endpoint& mapped) {
    // A binding success response with 12 bytes after the 20-byte header: a 4-byte attribute header
    // and its 8-byte value. The client recognises its answer by the id it sent.
    std::vector<std::uint8_t> message = {0x01, 0x01, 0, 12, 0x21, 0x12, 0xA4, 0x42};
    message.insert(message.end(), id.begin(), id.end());
    const auto port = static_cast<std::uint16_t>(mapped.port() ^ 0x2112);
    const auto address = mapped.address().to_v4().to_uint() ^ stun::kMagicCookie;
    message.insert(message.end(),
                   {0x00, 0x20, 0, 8, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
                    static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                    static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)});
    return message;
}

// A documentation address that no test socket has, so a result equal to it must come from the
// scripted answer.
const udp::endpoint kMapped(asio::ip::make_address("203.0.113.5"), 40000);

TEST(StunDiscovery, SilentServerGetsThreeTransmissionsOfOneRequestWithDoublingWaits) {
    asio::io_context io;
    ScriptedStunServer silent(io, [](auto&, auto&, auto&) -> asio::awaitable<void> { co_return; });
    // Without stamps made at send time the gaps below would include the server's own delays and
    // prove nothing about the sender.
    ASSERT_TRUE(silent.stamps_at_send()) << "the kernel does not stamp loopback datagrams as they are sent";
    const auto mapped =
        complete(io, discover_stun_binding(host_socket(io), silent.endpoint(), kLoopbackRoute, kQuickRetries));
    const auto given_up = std::chrono::system_clock::now();
    EXPECT_FALSE(mapped);

    const auto& requests = silent.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Whole messages are compared, not just ids, so a retransmission has to be the same bytes.
    EXPECT_EQ(requests[1].second, requests[0].second) << "retransmissions repeat the transaction id";
    EXPECT_EQ(requests[2].second, requests[0].second);
    // Only lower bounds are checked, at 40, 80 and 160 ms, because a busy machine may lengthen a
    // wait but must not shorten it.
    EXPECT_GE(requests[1].first - requests[0].first, kQuickRetries.first_wait);
    EXPECT_GE(requests[2].first - requests[1].first, 2 * kQuickRetries.first_wait);
    EXPECT_GE(given_up - requests[2].first, 4 * kQuickRetries.first_wait) << "the last transmission is waited for too";
}

TEST(StunDiscovery, AnswersFromElsewhereOrForAnotherRequestAreIgnored) {
    asio::io_context io;
    // Declared before the server because the reply lambda holds a reference to it.
    udp::socket impostor(io, {kLoopback, 0});
    ScriptedStunServer server(
        io,
        [&impostor](udp::socket& socket, const stun::TransactionId& id,
                    const udp::endpoint& client) -> asio::awaitable<void> {
            stun::TransactionId other = id;
            // Flipping one byte is enough to make this the id of a request that was never sent.
            other[0] ^= 0xFF;
            const udp::endpoint elsewhere(asio::ip::make_address("198.51.100.1"), 1);
            // Four messages in turn: right id from the wrong port, wrong id from the right port,
            // four bytes that are no STUN message, and the real answer. The first two map to
            // `elsewhere`, so accepting either would show in the result. The temporary vectors
            // live until each co_await has finished, so their buffers stay valid.
            co_await impostor.async_send_to(asio::buffer(answer(id, elsewhere)), client, asio::use_awaitable);
            co_await socket.async_send_to(asio::buffer(answer(other, elsewhere)), client, asio::use_awaitable);
            co_await socket.async_send_to(asio::buffer(std::vector<std::uint8_t>(4)), client, asio::use_awaitable);
            co_await socket.async_send_to(asio::buffer(answer(id, kMapped)), client, asio::use_awaitable);
        });
    const auto mapped =
        complete(io, discover_stun_binding(host_socket(io), server.endpoint(), kLoopbackRoute, kPatientRetries));
    EXPECT_EQ(mapped, kMapped);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(StunDiscovery, OneUnansweredSocketLeavesTheHostWithoutStunEndpoints) {
    asio::io_context io;
    const auto video = host_socket(io);
    const auto audio = host_socket(io);
    const auto control = host_socket(io);
    const auto audio_port = audio->local_endpoint().port();
    ScriptedStunServer server(io,
                              [audio_port](udp::socket& socket, const stun::TransactionId& id,
                                           const udp::endpoint& client) -> asio::awaitable<void> {
                                  // Video and control get an answer while audio never does, and
                                  // one missing result leaves the whole discovery empty.
                                  if (client.port() != audio_port) {
                                      co_await socket.async_send_to(asio::buffer(answer(id, kMapped)), client,
                                                                    asio::use_awaitable);
                                  }
                              });
    EXPECT_FALSE(
        complete(io, discover_stun_endpoints(video, audio, control, server.endpoint(), kLoopbackRoute, kQuickRetries)));
    // The video socket must still work for a later request after the combined discovery has
    // failed.
    EXPECT_EQ(complete(io, discover_stun_binding(video, server.endpoint(), kLoopbackRoute, kPatientRetries)), kMapped);
}

TEST(StunDiscovery, FailedSendGivesUpAtOnce) {
    asio::io_context io;
    // A route without a source address or an interface, with which the send is expected to fail.
    const SourceRoute unusable{.local_ip = asio::ip::address_v4::any(), .interface_index = 0};
    ScriptedStunServer server(io, [](auto&, auto&, auto&) -> asio::awaitable<void> { co_return; });
    // A wait this long would show however slowly the machine runs.
    const StunRetryPolicy long_waits{.first_wait = std::chrono::seconds(15), .transmissions = 3};
    const auto started = SteadyClock::now();
    EXPECT_FALSE(complete(io, discover_stun_binding(host_socket(io), server.endpoint(), unusable, long_waits)));
    // Even a single wait would take the full 15 seconds, so finishing earlier shows that a failed
    // send is neither waited for nor repeated.
    EXPECT_LT(SteadyClock::now() - started, long_waits.first_wait);
    EXPECT_TRUE(server.requests().empty());
}

TEST(StunServerChoice, SettingsAndResolution) {
    asio::io_context io;
    // A documentation address where no server answers, so returning it unchanged shows that a
    // configured server is not tried out first.
    const udp::endpoint given(asio::ip::make_address("192.0.2.10"), 3478);
    EXPECT_EQ(complete(io, choose_stun_server(given)), given);
    EXPECT_FALSE(complete(io, choose_stun_server(NoStunServer{})));

    EXPECT_EQ(complete(io, resolve_stun_server("localhost", 19302)), udp::endpoint(kLoopback, 19302));
    // The .invalid domain is reserved and never resolves, which makes the failure predictable.
    EXPECT_FALSE(complete(io, resolve_stun_server("stun.invalid", 19302)));
    // The differing ports show which entry won: the unresolvable one is passed over, and 2 comes
    // back rather than 3 because the first that resolves is taken.
    EXPECT_EQ(complete(io, resolve_first_stun_server({{"stun.invalid", 1}, {"localhost", 2}, {"localhost", 3}})),
              udp::endpoint(kLoopback, 2));
    EXPECT_FALSE(complete(io, resolve_first_stun_server({{"stun.invalid", 1}})));
}

}  // namespace
}  // namespace lumaris::service
