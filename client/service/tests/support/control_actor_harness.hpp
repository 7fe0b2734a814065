#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_test_support.hpp"
#include "driven_clock.hpp"
#include "gamestream_control_actor/control_actor.hpp"
#include "gamestream_control_auth/control_mac.hpp"
#include "test_gate.hpp"

// A control actor on loopback with stand-ins for the host runtime and the platform's input,
// and a scripted viewer that speaks the control channel to it.
namespace lumaris::service::testing_support {

using Bytes = std::vector<std::uint8_t>;

// Request plaintexts (header and payload, no tag).
Bytes control_request(std::uint8_t type, std::uint32_t sequence, const Bytes& payload = {});
Bytes media_ready_request(std::uint32_t sequence);
Bytes heartbeat_request(std::uint32_t sequence);
Bytes terminate_request(std::uint32_t sequence);
Bytes display_modes_request(std::uint32_t sequence);
Bytes display_resolution_request(std::uint32_t sequence, std::uint16_t width, std::uint16_t height);
Bytes quality_v1_request(std::uint32_t sequence, std::uint32_t bitrate_kbps, std::uint32_t frame_rate);
// Type 8 of version 2 or 3, without dimensions.
Bytes live_quality_request(std::uint32_t sequence, std::uint8_t version, std::uint32_t bitrate_kbps,
                           std::uint32_t frame_rate);
Bytes key_request(std::uint32_t sequence, bool pressed, std::uint16_t key_code);
Bytes mouse_move_request(std::uint32_t sequence, std::int16_t dx, std::int16_t dy);

// Records what is injected and reset. Injections can be held: they then wait, on the
// blocking pool, until released.
class RecordingInput final : public GameStreamSessionInputInjector, public GameStreamSessionInputReset {
public:
    std::expected<void, GameStreamBackendError> dispatch_input_for_session(GameStreamSessionId session_id,
                                                                           const GameStreamInputEvent& event) override;
    std::expected<void, GameStreamBackendError> reset_input_for_session(GameStreamSessionId session_id) override;
    std::expected<void, GameStreamBackendError> reset_all_input() override { return {}; }

    void hold();
    void release();
    // Injections that began, held ones included.
    std::size_t started() const;
    std::vector<GameStreamInputEvent> injected() const;
    std::vector<GameStreamSessionId> resets() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::size_t started_ = 0;
    std::vector<GameStreamInputEvent> injected_;
    std::vector<GameStreamSessionId> resets_;
};

// The host runtime as the actor sees it. Operations answer what the request asked for
// (1920x1080 where a size is needed), unless a test scripts the answer; they can be held, and
// an operation that is aborted while held is counted.
class ScriptedHandler final : public PortableGameStreamControlHandler {
public:
    using Script = std::function<OperationResult(const GameStreamControlDisposition&)>;

    std::expected<void, GameStreamBackendError> latch_idr(GameStreamSessionId session_id, bool idr_request) override;
    boost::asio::awaitable<OperationResult> commit_actor_operation(GameStreamSessionId session_id,
                                                                   GameStreamControlDisposition operation,
                                                                   ControlSessionAlive alive,
                                                                   std::uint64_t alive_epoch) override;
    boost::asio::awaitable<std::expected<void, GameStreamBackendError>> retire_inactive_session(
        std::shared_ptr<const GameStreamSessionCapability> capability) override;

    static OperationResult default_answer(const GameStreamControlDisposition& operation);

    void script(Script script);
    void hold_operations() { operations_gate_.close(); }
    void release_operations() { operations_gate_.open(); }
    void hold_retirements() { retirements_gate_.close(); }
    void release_retirements() { retirements_gate_.open(); }

    std::vector<std::pair<GameStreamSessionId, bool>> latches() const;
    std::vector<GameStreamControlDisposition> operations() const;
    std::size_t finished_operations() const;
    std::size_t aborted_operations() const;
    std::vector<GameStreamSessionId> retirements() const;

private:
    mutable std::mutex mutex_;
    Script script_;
    TestGate operations_gate_;
    TestGate retirements_gate_;
    std::vector<std::pair<GameStreamSessionId, bool>> latches_;
    std::vector<GameStreamControlDisposition> operations_;
    std::size_t finished_ = 0;
    std::size_t aborted_ = 0;
    std::vector<GameStreamSessionId> retirements_;
};

// One viewer's control channel from a socket of its own on loopback.
class ScriptedViewer {
public:
    // Sends from a free port of `local` (loopback by default).
    ScriptedViewer(boost::asio::ip::udp::endpoint host, const SecretBytes<32>& control_secret,
                   boost::asio::ip::address local = boost::asio::ip::make_address("127.0.0.1"));

    // Tags the plaintext with the session's key and sends it.
    void send(const Bytes& plaintext);
    void send_raw(const Bytes& datagram);
    // The next answer's plaintext once its tag checked out; nothing within `limit`.
    std::optional<Bytes> receive(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Whether a datagram is waiting now.
    bool has_pending() const;
    boost::asio::ip::udp::endpoint local_endpoint() const { return socket_.local_endpoint(); }

private:
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint host_;
    ControlMacKey key_;
};

struct LaunchedSession {
    std::shared_ptr<const GameStreamSessionCapability> capability;
    SecretBytes<32> control_secret;
    std::shared_ptr<AuthenticatedGameStreamPeerCell> video_peer_cell =
        std::make_shared<AuthenticatedGameStreamPeerCell>();
    std::shared_ptr<AuthenticatedGameStreamPeerCell> audio_peer_cell =
        std::make_shared<AuthenticatedGameStreamPeerCell>();

    GameStreamSessionId id() const { return capability->session_id; }
    PortableGameStreamControlSession registration() const;
};

// A running actor with the host's configuration on a driven clock, its guard, and its doubles.
class ControlActorHarness {
public:
    explicit ControlActorHarness(PortableGameStreamControlActorConfig config = {});
    ~ControlActorHarness();

    // Opens a session in the guard for a new viewer, as a launch does.
    LaunchedSession launch();
    std::expected<GameStreamSessionId, PortableGameStreamControlActorError> register_session(
        const LaunchedSession& session);
    std::expected<bool, PortableGameStreamControlActorError> remove_session(GameStreamSessionId session_id);
    std::expected<void, PortableGameStreamControlActorError> stop();
    std::future<std::expected<void, PortableGameStreamControlActorError>> begin_stop();
    // A viewer of the session that has opened its control channel with MediaReady (sequence 1).
    std::unique_ptr<ScriptedViewer> connect(const LaunchedSession& session);
    std::unique_ptr<ScriptedViewer> viewer(const LaunchedSession& session);

    ThreadedIo io;
    boost::asio::thread_pool blocking{2};
    std::shared_ptr<DrivenClock> clock = std::make_shared<DrivenClock>();
    std::shared_ptr<RecordingInput> input = std::make_shared<RecordingInput>();
    std::shared_ptr<ScriptedHandler> handler = std::make_shared<ScriptedHandler>();
    std::shared_ptr<GameStreamSessionGuard> guard;
    std::optional<PortableGameStreamControlActor> actor;
    std::optional<PortableGameStreamControlActorClient> client;

private:
    std::uint8_t launches_ = 0;
};

}  // namespace lumaris::service::testing_support
