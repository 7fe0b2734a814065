#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "control_actor_harness.hpp"
#include "h264_test_codec.hpp"
#include "host_runtime_harness.hpp"
#include "lumaris_native_gs_video_receiver.h"
#include "support/host_command_library.hpp"
#include "tls_test_client.hpp"
#include "transport_test_support.hpp"

// The native host end to end, driven only through the host command bridge of the built
// library, in a network namespace of the test's own: the host's STUN and UPnP traffic goes
// nowhere, and its fixed ports are free. The viewer's side is the test's: a TLS client, a
// scripted control channel and the library's own video receiver.
namespace lumaris::native {
namespace {

using nlohmann::json;
using service::testing_support::Bytes;
using service::testing_support::ScriptedViewer;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr char kViewer[] = "viewer-1";
constexpr char kHostId[] = "host-1";
constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 360;

// The library's video receiver, bound by name like the program binds it.
class LibraryReceiver {
public:
    explicit LibraryReceiver(const testing::HostCommandLibrary& library)
        : start_(library.symbol<decltype(&lumaris_gs_video_receiver_start)>("lumaris_gs_video_receiver_start")),
          command_(library.symbol<decltype(&lumaris_gs_video_receiver_command)>("lumaris_gs_video_receiver_command")),
          take_(
              library.symbol<decltype(&lumaris_gs_video_receiver_take_frame)>("lumaris_gs_video_receiver_take_frame")),
          free_frame_(
              library.symbol<decltype(&lumaris_gs_video_receiver_frame_free)>("lumaris_gs_video_receiver_frame_free")),
          stats_(
              library.symbol<decltype(&lumaris_gs_video_receiver_read_stats)>("lumaris_gs_video_receiver_read_stats")),
          stop_(library.symbol<decltype(&lumaris_gs_video_receiver_stop)>("lumaris_gs_video_receiver_stop")) {}
    ~LibraryReceiver() {
        if (handle_ != 0) stop_(handle_);
    }

    bool start(const json& config) {
        handle_ = start_(config.dump().c_str());
        return handle_ != 0 && command_(handle_, R"({"command":"punch"})") == 0;
    }
    std::optional<Bytes> take() {
        auto* frame = take_(handle_);
        if (frame == nullptr) return std::nullopt;
        Bytes data(frame->data, frame->data + frame->length);
        free_frame_(frame);
        return data;
    }
    LumarisGsReceiverStats stats() const {
        LumarisGsReceiverStats stats{};
        stats_(handle_, &stats);
        return stats;
    }

private:
    decltype(&lumaris_gs_video_receiver_start) start_;
    decltype(&lumaris_gs_video_receiver_command) command_;
    decltype(&lumaris_gs_video_receiver_take_frame) take_;
    decltype(&lumaris_gs_video_receiver_frame_free) free_frame_;
    decltype(&lumaris_gs_video_receiver_read_stats) stats_;
    decltype(&lumaris_gs_video_receiver_stop) stop_;
    std::uint64_t handle_ = 0;
};

std::vector<std::uint8_t> decoded_key(const std::string& body, const char* name) {
    const auto text = service::testing_support::xml_element(body, name);
    const auto key = text ? service::testing_support::base64_decode(*text) : std::nullopt;
    if (!key || key->size() != 16) throw std::runtime_error(std::string("launch reply without ") + name);
    return *key;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const auto byte : bytes) text += fmt::format("{:02x}", byte);
    return text;
}

class HostBridgeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        auto network = service::testing_support::TestNetworkNamespace::create();
        if (!network) GTEST_SKIP() << network.error();
        network_ = std::move(*network);
        if (!network_->add_default_interface("198.51.100.1/24"))
            GTEST_SKIP() << "cannot give the namespace an interface";
        // The synthetic display of the stand-in platform, whatever X server the machine has.
        unsetenv("DISPLAY");
    }

    std::unique_ptr<service::testing_support::TestNetworkNamespace> network_;
};

TEST_F(HostBridgeEndToEnd, ALaunchedViewerReceivesDecodableVideoAndIsServedUntilRevoked) {
    // Every thread the library starts from here on is made inside the namespace.
    const auto entered = network_->enter();
    ASSERT_TRUE(entered) << "cannot enter the namespace";
    const testing::HostCommandLibrary library;

    const auto probe = library.call("probe");
    ASSERT_EQ(probe["ready"], true) << probe.dump();

    const auto started = library.call("start", {{"server_name", "Test Mac"}});
    ASSERT_EQ(started["success"], true) << started.dump();
    EXPECT_EQ(started["local_ip"], "198.51.100.1");
    EXPECT_EQ(started["port"], 47989);
    EXPECT_EQ(started["addresses"], json::array({"198.51.100.1:47989"}));
    EXPECT_EQ(started["udp_candidates"]["video"], json::array({"198.51.100.1:47998"}));
    EXPECT_EQ(started["udp_candidates"]["control"], json::array({"198.51.100.1:47999"}));
    EXPECT_EQ(library.call("snapshot"), started) << "nothing changed since the start";

    const auto grant = library.call("authorize", {{"viewer_id", kViewer}, {"host_id", kHostId}});
    ASSERT_EQ(grant["success"], true) << grant.dump();
    const auto token = grant["launch_token"].get<std::string>();
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(library.call("session_snapshot")["paired_clients"], json::array({kViewer}));

    // The launch over TLS, with the certificate the start published.
    const auto launch = fmt::format(
        "GET /launch?uniqueid={}&hostid={}&launch_token={}&mode={}x{}x30&bitrate=2000&qualityprotocol=3&fec=1 "
        "HTTP/1.1\r\nHost: 198.51.100.1\r\n\r\n",
        kViewer, kHostId, token, kWidth, kHeight);
    const auto exchange = service::testing::tls_exchange(47989, launch);
    ASSERT_TRUE(exchange.handshake);
    EXPECT_EQ(hex(service::sha256(exchange.peer_certificate_der)), started["certificate_sha256"]);
    const auto reply = service::testing_support::parse_http_reply(exchange.received);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto video_key = decoded_key(reply.body, "sessionkey");
    const auto iv = decoded_key(reply.body, "iv");
    const auto session_id = std::stoul(*service::testing_support::xml_element(reply.body, "gamesession"));

    // The control channel opens with MediaReady, keyed by the video key and the IV.
    std::array<std::uint8_t, 32> secret{};
    std::copy(video_key.begin(), video_key.end(), secret.begin());
    std::copy(iv.begin(), iv.end(), secret.begin() + 16);
    ScriptedViewer control(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 47999),
                           service::SecretBytes<32>(std::span<const std::uint8_t, 32>(secret)));
    control.send(service::testing_support::media_ready_request(1));
    EXPECT_EQ(control.receive(), service::generic_ack_plaintext(1));

    // Every seventh video datagram is lost before it reaches the viewer (after the host sent it),
    // so that frames arrive only through their parity: with at least a fifth of each block in
    // parity, no block loses more than its parity covers, and an odd period hits data as well as
    // parity shards.
    const bool lossy = network_->exec("nft add table ip lossy") &&
                       network_->exec("nft \"add chain ip lossy in { type filter hook input priority 0; }\"") &&
                       network_->exec("nft add rule ip lossy in udp sport 47998 numgen inc mod 7 0 drop");

    // The receiver punches the host's video port for the session and gets its frames.
    LibraryReceiver receiver(library);
    ASSERT_TRUE(receiver.start({{"videoKey", video_key},
                                {"iv", iv},
                                {"hostIp", "127.0.0.1"},
                                {"hostPort", 47998},
                                {"sessionId", session_id},
                                {"receiveBufferBytes", 4u << 20},
                                {"maxPacketsPerFrame", 1024},
                                {"maxBufferedFrames", 8},
                                {"maxBufferedVideoBytes", 16u << 20}}));
    service::testing_support::H264TestDecoder decoder;
    std::size_t pictures = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (pictures < 10 && std::chrono::steady_clock::now() < deadline) {
        const auto frame = receiver.take();
        if (!frame) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        const auto picture = decoder.decode(*frame);
        if (!picture) continue;
        EXPECT_EQ(picture->width, static_cast<int>(kWidth));
        EXPECT_EQ(picture->height, static_cast<int>(kHeight));
        ++pictures;
    }
    EXPECT_EQ(pictures, 10u) << "decoded pictures of the synthetic display";
    const auto stats = receiver.stats();
    EXPECT_EQ(stats.decrypt_failures, 0u);
    if (lossy) {
        EXPECT_GT(stats.fec_recovered, 0u) << "lost datagrams were rebuilt from parity";
        // Only timing may leave a frame incomplete, never the drops: the receiver punches three
        // times, 20 ms apart, and each later punch rewrites the host's destination, which cuts off
        // a keyframe the host is still sending (on a busy machine, its paced first ones); a fresh
        // one follows. Parity that failed would leave most of the frames that lost a datagram.
        EXPECT_LE(stats.incomplete_frames, 2u);
    }

    // A live quality request is applied and answered with what the host applied.
    control.send(service::testing_support::live_quality_request(2, 3, 3000, 30));
    using Response = service::PortableGameStreamControlResponse;
    EXPECT_EQ(control.receive(),
              service::encode_response_plaintext(
                  2, Response{Response::Quality{kWidth, kHeight, 3000, 30, service::GameStreamQualityProtocol::V3}}));

    const auto same_display = library.call("set_display", {{"viewer_id", kViewer}, {"display_id", 0}});
    EXPECT_EQ(same_display,
              json({{"display_id", 0}, {"height", 1080}, {"restarted", false}, {"success", true}, {"width", 1920}}));

    EXPECT_EQ(library.call("revoke", {{"viewer_id", kViewer}}), json({{"success", true}}));
    EXPECT_EQ(library.call("session_snapshot")["paired_clients"], json::array());
    EXPECT_EQ(library.call("stop"), json({{"running", false}, {"success", true}}));
    EXPECT_EQ(library.call("snapshot")["error"], "portable GameStream host is not running");
}

}  // namespace
}  // namespace lumaris::native
