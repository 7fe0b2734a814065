#pragma once

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_test_support.hpp"
#include "driven_clock.hpp"
#include "gamestream_host_runtime/host_runtime.hpp"
#include "synthetic_gamestream_backend.hpp"

// A host runtime on loopback with the synthetic backend, and doubles for the launch's steps and
// for UPnP that tests make fail on purpose.
namespace lumaris::service::testing_support {

inline constexpr char kRuntimeHostId[] = "host-1";

// The real launch steps, any one of which can be made to fail. A failing registration first
// registers for real, as if only the actor's answer were lost. Remembers what each step saw.
class FaultyLaunchSetup final : public LaunchSessionSetup {
public:
    enum class Step { None, MediaOutput, RecoveryAttach, ControlRegistration };

    std::expected<SessionMediaOutput, PortableGameStreamMediaError> build_media_output(
        StreamOutputConfig config, gamestream::udp::SharedUdpSocket video_socket,
        gamestream::udp::SharedUdpSocket audio_socket) override;
    boost::asio::awaitable<PortableGameStreamCaptureRuntime::StartResult> start_capture(
        std::shared_ptr<GameStreamBackend> backend, GameStreamSessionId session,
        std::optional<GameStreamDisplayChoice> display, std::shared_ptr<GameStreamCapturePublisher> publisher,
        GameStreamCaptureDemand demand) override;
    bool attach_recovery(PortableGameStreamMediaOutput& output,
                         std::weak_ptr<PortableGameStreamRecoveryRequester> capture) override;
    boost::asio::awaitable<std::expected<GameStreamSessionId, PortableGameStreamControlActorError>> register_control(
        PortableGameStreamControlActorClient client, PortableGameStreamControlSession session) override;

    void fail(Step step) { failing_ = step; }
    // Capture starts wait until `release_capture_start`, with the launch's locks held.
    void hold_capture_start() { capture_gate_.close(); }
    void release_capture_start() { capture_gate_.open(); }
    // Capture starts that began, held ones included.
    std::size_t capture_attempts() const { return capture_attempts_; }
    std::optional<SessionMediaOutput> last_media() const;
    // The sessions whose capture started, in order, with what was asked of the capture.
    std::vector<std::pair<GameStreamSessionId, GameStreamCaptureDemand>> captures() const;
    std::optional<SecretBytes<32>> last_control_secret() const;

private:
    std::atomic<Step> failing_ = Step::None;
    mutable std::mutex mutex_;
    std::optional<SessionMediaOutput> media_;
    std::vector<std::pair<GameStreamSessionId, GameStreamCaptureDemand>> captures_;
    std::optional<SecretBytes<32>> control_secret_;
    std::atomic<std::size_t> capture_attempts_ = 0;
    TestGate capture_gate_;
};

// What a mapping lease publishes, set by a test; its release can be made to throw. Outlives the
// lease that the runtime holds.
class ScriptedUpnpLease {
public:
    PublicationState publication() const;
    boost::asio::awaitable<void> release();

    void publish(std::optional<GameStreamPublicEndpoints> endpoints);
    void throw_on_release() { throw_on_release_ = true; }
    bool released() const { return released_; }

private:
    mutable std::mutex mutex_;
    PublicationState publication_;
    std::atomic<bool> throw_on_release_ = false;
    std::atomic<bool> released_ = false;
};

// Hands out the one lease a test prepared.
class ScriptedUpnpMapper final : public GameStreamUpnpMapper {
public:
    boost::asio::awaitable<std::unique_ptr<GameStreamUpnpLease>> map(PortBlock bound,
                                                                     boost::asio::ip::address_v4 local_ip) override;

    std::shared_ptr<ScriptedUpnpLease> prepare();
    std::optional<PortBlock> mapped_ports() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ScriptedUpnpLease> next_;
    std::optional<PortBlock> ports_;
};

struct LaunchReply {
    std::uint16_t status = 0;
    std::string body;
};

// The host runtime on two threads and a blocking pool, bound to 127.0.0.1 without STUN.
class HostRuntimeHarness {
public:
    explicit HostRuntimeHarness(SyntheticCaptureOptions backend_options = {},
                                std::shared_ptr<GameStreamUpnpMapper> upnp = nullptr,
                                std::vector<PortBlock> candidate_blocks = candidate_port_blocks());
    ~HostRuntimeHarness();

    using Error = PortableGameStreamRuntimeError;
    template <typename T>
    using Result = std::expected<T, Error>;

    Result<PortableGameStreamHostStartInfo> start(const std::string& server_name = "Test Mac");
    Result<void> stop();
    Result<PortableGameStreamHostStartInfo> snapshot();
    // The token's text.
    Result<std::string> authorize(const std::string& viewer_id, const std::string& host_id = kRuntimeHostId,
                                  bool capture_cursor = false);
    Result<void> revoke(const std::string& viewer_id);
    Result<std::vector<std::string>> session_snapshot();
    std::optional<HostRuntimeInspection> inspect();
    // A request through the runtime as the relay or a direct connection from 127.0.0.1 hands it over.
    Result<LaunchReply> request(NvHttpEndpoint endpoint, const std::map<std::string, std::string>& query,
                                std::optional<std::string> relayed_viewer = std::nullopt);

    Result<LaunchReply> handle(PortableNvHttpRequest request, NvHttpRequestOrigin origin,
                               std::optional<std::uint64_t> expected_instance);
    // A request as the service relays it, by path.
    Result<LaunchReply> relay(const std::string& viewer_id, const std::string& path,
                              const std::map<std::string, std::string>& query);
    Result<GameStreamDisplaySelection> set_display(const std::string& viewer_id,
                                                   std::optional<std::string> launch_token, std::uint32_t display_id);
    PortableGameStreamControlHandler::OperationResult commit(GameStreamSessionId session_id,
                                                             GameStreamControlDisposition::Kind operation,
                                                             ControlSessionAlive alive, std::uint64_t alive_epoch = 1);

    std::map<std::string, std::string> launch_query(const std::string& viewer_id, const std::string& token) const;

    ThreadedIo io;
    boost::asio::thread_pool blocking{2};
    // Bounds the clean-ups' steps; stands still unless a test moves it.
    std::shared_ptr<DrivenClock> cleanup_clock = std::make_shared<DrivenClock>();
    std::shared_ptr<SyntheticGameStreamBackend> backend;
    std::shared_ptr<FaultyLaunchSetup> setup = std::make_shared<FaultyLaunchSetup>();
    std::shared_ptr<PortableGameStreamHostRuntime> runtime;
};

// The HTTP status of a curl reply and its body.
LaunchReply parse_http_reply(const std::string& reply);
// The text of one element of an XML body.
std::optional<std::string> xml_element(const std::string& body, const std::string& name);
// Standard Base64 with padding.
std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& text);
// Runs `curl` over TLS (certificate not checked) and answers the reply.
LaunchReply curl_get(std::uint16_t port, const std::string& path_and_query);

}  // namespace lumaris::service::testing_support
