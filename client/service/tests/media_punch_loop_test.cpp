/*
 * Runs the media punch loops over loopback UDP against a reduced runtime and checks which
 * datagrams may set the destination of video and audio. A punch goes from a viewer socket through
 * the loop to bind_media_peer, which checks host, session and channel, and on to
 * record_punched_media_peer, which works on the channel's peer cell. All of it shares one
 * io_context that advances only while a test runs it, so tests send first and then poll with
 * run_until. The source routes are pinned in the cells before the first punch.
 */
#include "gamestream_transport/media_punch_loop.hpp"

#include <net/if.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <map>

#include "gamestream/stream_output.hpp"
#include "media_test_support.hpp"
#include "transport_test_support.hpp"

namespace lumaris::service {
namespace {

namespace asio = boost::asio;
namespace gudp = gamestream::udp;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using testing_support::complete;
using testing_support::run_until;

constexpr std::uint64_t kHostInstance = 7;
constexpr GameStreamSessionId kSession = 0x01020304;
// A zero byte followed by the session as four little-endian bytes, so 0x01020304 goes out as 04 03
// 02 01.
const Bytes kPunch = {0x00, 0x04, 0x03, 0x02, 0x01};
const auto kMediaPunchLoopLoopback = asio::ip::make_address("127.0.0.1");
const SourceRoute kLoopbackRoute{.local_ip = kMediaPunchLoopLoopback.to_v4(), .interface_index = if_nametoindex("lo")};

TEST(MediaPunch, OnlyFiveByteZeroLedPunchesWithASessionCount) {
    EXPECT_EQ(parse_media_punch(kPunch), kSession);
    // In turn: session zero, one byte too few, one too many, a wrong lead byte and an empty
    // datagram.
    for (const Bytes& ignored :
         {Bytes{0, 0, 0, 0, 0}, Bytes{0, 4, 3, 2}, Bytes{0, 4, 3, 2, 1, 0}, Bytes{1, 4, 3, 2, 1}, Bytes{}}) {
        EXPECT_FALSE(parse_media_punch(ignored)) << ignored.size() << " bytes";
    }
}

// The host runtime reduced to one committed session: its two peer cells, a session guard that
// admits UDP only from the launch's origin address, and its key-frame latch.
class TestRuntime : public GameStreamMediaPeerBinder {
public:
    boost::asio::awaitable<std::expected<void, std::string>> bind_media_peer(std::uint64_t host_instance,
                                                                             GameStreamSessionId session,
                                                                             GameStreamUdpChannel channel,
                                                                             udp::endpoint source,
                                                                             SourceRoute local_route) override {
        // Control is refused here, so the choice of cell below only has to tell video from audio.
        if (host_instance != kHostInstance || session != kSession || channel == GameStreamUdpChannel::Control) {
            co_return std::unexpected(std::string("portable GameStream host is not running"));
        }
        auto& cell = channel == GameStreamUdpChannel::Video ? *video_cell : *audio_cell;
        const PunchedMediaChannel punched{
            .cell = cell,
            .bind_udp_peer = [this, channel](const udp::endpoint& peer) { return guard_bind(channel, peer); },
            .latch_keyframe_request = [this] { ++keyframe_requests; },
        };
        co_return record_punched_media_peer(punched, channel, source, local_route);
    }

    std::shared_ptr<AuthenticatedGameStreamPeerCell> video_cell = std::make_shared<AuthenticatedGameStreamPeerCell>();
    std::shared_ptr<AuthenticatedGameStreamPeerCell> audio_cell = std::make_shared<AuthenticatedGameStreamPeerCell>();
    std::map<GameStreamUdpChannel, udp::endpoint> guard_bindings;
    std::size_t guard_refusals = 0;
    std::size_t keyframe_requests = 0;

private:
    std::expected<GameStreamUdpPeerBinding, std::string> guard_bind(GameStreamUdpChannel channel,
                                                                    const udp::endpoint& peer) {
        if (peer.address() != kMediaPunchLoopLoopback) {
            ++guard_refusals;
            return std::unexpected(std::string("UDP source is not the session's origin"));
        }
        const auto [bound, inserted] = guard_bindings.try_emplace(channel, peer);
        if (inserted) return GameStreamUdpPeerBinding::NewlyBound;
        if (bound->second == peer) return GameStreamUdpPeerBinding::Unchanged;
        bound->second = peer;
        return GameStreamUdpPeerBinding::Rebound;
    }
};

gudp::SharedUdpSocket host_media_socket(asio::io_context& io) {
    auto socket = std::make_shared<gudp::GameStreamUdpSocket>(udp::socket(io, {asio::ip::address_v4::any(), 0}));
    EXPECT_TRUE(gudp::enable_packet_info(socket->socket()));
    return socket;
}

class PunchLoop : public ::testing::Test {
protected:
    void SetUp() override {
        // The control channel pins the media route before any punch counts.
        ASSERT_TRUE(runtime_->video_cell->set_source_route(kLoopbackRoute));
        ASSERT_TRUE(runtime_->audio_cell->set_source_route(kLoopbackRoute));
        spawn(video_, GameStreamUdpChannel::Video, video_ended_);
        spawn(audio_, GameStreamUdpChannel::Audio, audio_ended_);
    }

    void spawn(const gudp::SharedUdpSocket& socket, GameStreamUdpChannel channel, bool& ended) {
        // The completion handler sets the flag however the loop finishes, an exception included.
        // It holds a reference, so the flag must still exist when io_ runs the handler.
        asio::co_spawn(
            io_,
            run_media_punch_loop(runtime_, kHostInstance, socket, channel, shutdown_.subscribe(io_.get_executor())),
            [&ended](const std::exception_ptr&) { ended = true; });
    }

    // Only queues the datagram at the host socket; the loop handles it once io_ runs. The result
    // is the address the host sees as the source, because the viewer sockets are bound to a
    // concrete address.
    udp::endpoint punch(udp::socket& from, const gudp::SharedUdpSocket& to, const Bytes& datagram = kPunch,
                        const char* host_address = "127.0.0.1") {
        from.send_to(asio::buffer(datagram),
                     udp::endpoint(asio::ip::make_address(host_address), to->local_endpoint().port()));
        return from.local_endpoint();
    }

    bool video_peer_becomes(const udp::endpoint& peer) {
        return run_until(io_, [&] { return runtime_->video_cell->snapshot()->peer == peer; });
    }

    // Declared first so that it is built before the sockets that use it and destroyed after them.
    asio::io_context io_;
    std::shared_ptr<TestRuntime> runtime_ = std::make_shared<TestRuntime>();
    gudp::SharedUdpSocket video_ = host_media_socket(io_);
    gudp::SharedUdpSocket audio_ = host_media_socket(io_);
    ShutdownSender shutdown_;
    bool video_ended_ = false;
    bool audio_ended_ = false;
};

TEST_F(PunchLoop, ViewersPunchBindsEachMediaChannel) {
    udp::socket viewer_video(io_, {kMediaPunchLoopLoopback, 0});
    udp::socket viewer_audio(io_, {kMediaPunchLoopLoopback, 0});
    const auto video_peer = punch(viewer_video, video_);
    ASSERT_TRUE(video_peer_becomes(video_peer));
    EXPECT_EQ(runtime_->video_cell->snapshot()->source_route, kLoopbackRoute);
    EXPECT_EQ(runtime_->keyframe_requests, 1u) << "a first video peer asks for a key frame";

    const auto audio_peer = punch(viewer_audio, audio_);
    ASSERT_TRUE(run_until(io_, [&] { return runtime_->audio_cell->snapshot()->peer == audio_peer; }));
    EXPECT_EQ(runtime_->video_cell->snapshot()->peer, video_peer) << "audio punches touch only the audio cell";
    EXPECT_EQ(runtime_->keyframe_requests, 1u) << "audio has no key frames";

    // A repeated punch leaves the peer unchanged, so the rising generation is the sign that the
    // loop has handled it. Without this wait the key-frame check could pass too early.
    const auto generation = runtime_->video_cell->snapshot()->generation;
    punch(viewer_video, video_);
    ASSERT_TRUE(run_until(io_, [&] { return runtime_->video_cell->snapshot()->generation > generation; }));
    EXPECT_EQ(runtime_->keyframe_requests, 1u) << "the same address again asks for nothing";
}

TEST_F(PunchLoop, DatagramsThatProveNothingBindNothing) {
    udp::socket viewer(io_, {kMediaPunchLoopLoopback, 0});
    udp::socket stranger(io_, {asio::ip::make_address("127.0.0.3"), 0});
    for (const Bytes& malformed :
         {Bytes{0, 0, 0, 0, 0}, Bytes{0, 4, 3, 2}, Bytes{0, 4, 3, 2, 1, 0}, Bytes{1, 4, 3, 2, 1}}) {
        punch(viewer, video_, malformed);
    }
    punch(viewer, video_, {0x00, 0x05, 0x00, 0x00, 0x00});  // another session
    punch(stranger, video_);                                // another address than the launch came from
    punch(viewer, video_, kPunch, "127.0.0.2");             // another local route than control pinned
    const auto peer = punch(viewer, video_);

    // Datagrams are handled in order, so once the last one bound, the others were refused.
    ASSERT_TRUE(video_peer_becomes(peer));
    EXPECT_EQ(runtime_->guard_refusals, 1u);
    EXPECT_EQ(runtime_->video_cell->snapshot()->generation, 2u) << "route pin and the one valid punch";
    EXPECT_EQ(runtime_->keyframe_requests, 1u);
}

// A viewer's media socket: it punches the host and then receives the media.
class ViewerMediaSocket {
public:
    explicit ViewerMediaSocket(asio::io_context& io) : socket_(io, {kMediaPunchLoopLoopback, 0}) {
        socket_.non_blocking(true);
    }

    udp::socket& socket() { return socket_; }
    // Empties the socket and returns how many datagrams arrived since the previous call, so each
    // count covers only the frames sent in between. Non-blocking mode makes receive fail once the
    // queue is empty, which ends the loop; a blocking socket would hang here.
    std::size_t datagrams_waiting() {
        std::size_t count = 0;
        std::array<std::uint8_t, 2048> buffer{};
        boost::system::error_code error;
        while (socket_.receive(asio::buffer(buffer), 0, error), !error) ++count;
        return count;
    }

private:
    udp::socket socket_;
};

TEST_F(PunchLoop, ANewVideoAddressWaitsForAKeyframe) {
    StreamOutput output(StreamOutputConfig{});
    output.install_video_cipher(AesGcm(std::array<std::uint8_t, 16>{1}));
    output.install_video_socket(video_);
    output.install_video_cell(runtime_->video_cell);
    output.set_awaiting_keyframe();
    std::uint64_t frame_index = 0;
    // Key and delta frames both carry 3000 bytes, so they should split into the same number of
    // datagrams and the first count can serve as the yardstick for later ones.
    const auto send = [&](bool keyframe) {
        auto sent = complete(io_, output.send_video_gamestream(
                                      {.data = Bytes(3000, 7), .frame_index = ++frame_index, .is_keyframe = keyframe}));
        EXPECT_TRUE(sent) << sent.error();
    };

    ViewerMediaSocket first(io_);
    ASSERT_TRUE(video_peer_becomes(punch(first.socket(), video_)));
    send(true);
    const auto frame_datagrams = first.datagrams_waiting();
    EXPECT_GT(frame_datagrams, 0u);
    send(false);
    EXPECT_EQ(first.datagrams_waiting(), frame_datagrams);
    EXPECT_TRUE(output.take_keyframe_needed()) << "the first peer asked for a key frame";

    // The viewer's NAT gave it a new port: its next punch moves the destination.
    ViewerMediaSocket rebound(io_);
    ASSERT_TRUE(video_peer_becomes(punch(rebound.socket(), video_)));
    EXPECT_EQ(runtime_->keyframe_requests, 2u);
    // The send still has to report success, since a delta frame held back for want of a key frame
    // is not an error. The zero sum shows it went to neither the old port nor the new one.
    send(false);
    EXPECT_EQ(first.datagrams_waiting() + rebound.datagrams_waiting(), 0u) << "no delta frame on a new path";
    EXPECT_TRUE(output.take_keyframe_needed());
    send(true);
    EXPECT_EQ(rebound.datagrams_waiting(), frame_datagrams);
    EXPECT_EQ(first.datagrams_waiting(), 0u);
    send(false);
    EXPECT_EQ(rebound.datagrams_waiting(), frame_datagrams);
}

TEST_F(PunchLoop, LoopsEndAtShutdownOrWithTheRuntime) {
    // Sending false must not count as shutdown. The predicate never holds, so run_until spends its
    // 20 ms giving the loops a chance to end wrongly.
    shutdown_.send(false);
    run_until(
        io_, [] { return false; }, std::chrono::milliseconds(20));
    EXPECT_FALSE(video_ended_);

    // Drops the fixture's reference, which destroys the runtime only if the loops do not own it. A
    // waiting loop notices the loss when its next datagram arrives, so the punch ends video while
    // audio waits on until the shutdown signal.
    runtime_.reset();
    udp::socket viewer(io_, {kMediaPunchLoopLoopback, 0});
    punch(viewer, video_);
    ASSERT_TRUE(run_until(io_, [this] { return video_ended_; })) << "a punch finds the runtime gone";
    EXPECT_FALSE(audio_ended_);

    shutdown_.send(true);
    EXPECT_TRUE(run_until(io_, [this] { return audio_ended_; }));
}

}  // namespace
}  // namespace lumaris::service
