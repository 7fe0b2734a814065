/*
 * Runs a real control actor on a loopback socket with scripted surroundings, so that tests can
 * talk to it as a viewer would. The request builders make plaintexts, ScriptedViewer adds and
 * checks their tags, and RecordingInput and ScriptedHandler stand behind the actor, recording
 * calls and holding them on demand. A test normally calls launch, then register_session, then
 * connect, and sends further requests through the viewer it gets back. The recorders lock a mutex
 * around their state, because the actor's threads write it while the test reads it.
 */
#include "control_actor_harness.hpp"

#include <poll.h>

#include <stdexcept>

namespace lumaris::service::testing_support {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Response = PortableGameStreamControlResponse;
using Disposition = GameStreamControlDisposition;

constexpr GameStreamDimensions kDisplay{1920, 1080};

// Writes the low 16 bits in little-endian order and drops the rest: 1920, or 0x0780, becomes 80
// 07.
void put_u16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The low half goes first, which keeps the whole word little-endian.
void put_u32(Bytes& out, std::uint32_t value) {
    put_u16(out, value & 0xffff);
    put_u16(out, value >> 16);
}

// Marks an operation that never reached its end: the actor aborted it.
struct AbortWatch {
    std::function<void()> on_abort;
    bool finished = false;
    // Destroying a suspended coroutine destroys its locals, so this runs even though the coroutine
    // never resumes.
    ~AbortWatch() {
        if (!finished) on_abort();
    }
};

}  // namespace

// A request is one type byte, a 4-byte little-endian sequence and then the payload. Type 5 with
// sequence 1 and no payload is 05 01 00 00 00.
Bytes control_request(std::uint8_t type, std::uint32_t sequence, const Bytes& payload) {
    Bytes out{type};
    put_u32(out, sequence);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes media_ready_request(std::uint32_t sequence) {
    return control_request(0, sequence);
}

Bytes heartbeat_request(std::uint32_t sequence) {
    return control_request(4, sequence);
}

Bytes terminate_request(std::uint32_t sequence) {
    return control_request(5, sequence);
}

Bytes display_modes_request(std::uint32_t sequence) {
    return control_request(6, sequence);
}

Bytes display_resolution_request(std::uint32_t sequence, std::uint16_t width, std::uint16_t height) {
    Bytes payload;
    put_u16(payload, width);
    put_u16(payload, height);
    return control_request(7, sequence, payload);
}

// The payload is 8 bytes, bitrate before frame rate, with no version field.
Bytes quality_v1_request(std::uint32_t sequence, std::uint32_t bitrate_kbps, std::uint32_t frame_rate) {
    Bytes payload;
    put_u32(payload, bitrate_kbps);
    put_u32(payload, frame_rate);
    return control_request(3, sequence, payload);
}

// The payload is 14 bytes: the version, a zero byte, the bitrate, the frame rate and a final zero
// word. The version is a parameter, so a test can send whichever one it needs.
Bytes live_quality_request(std::uint32_t sequence, std::uint8_t version, std::uint32_t bitrate_kbps,
                           std::uint32_t frame_rate) {
    Bytes payload{version, 0};
    put_u32(payload, bitrate_kbps);
    put_u32(payload, frame_rate);
    put_u32(payload, 0);
    return control_request(8, sequence, payload);
}

// The first payload byte tells press (4) from release (5). The key code follows, then a 16-bit
// field left at zero.
Bytes key_request(std::uint32_t sequence, bool pressed, std::uint16_t key_code) {
    Bytes payload{static_cast<std::uint8_t>(pressed ? 4 : 5)};
    put_u16(payload, key_code);
    put_u16(payload, 0);
    return control_request(1, sequence, payload);
}

Bytes mouse_move_request(std::uint32_t sequence, std::int16_t dx, std::int16_t dy) {
    Bytes payload{1};
    // The cast keeps the two's complement bits, so a movement of -1 is sent as FF FF.
    put_u16(payload, static_cast<std::uint16_t>(dx));
    put_u16(payload, static_cast<std::uint16_t>(dy));
    return control_request(1, sequence, payload);
}

std::expected<void, GameStreamBackendError> RecordingInput::dispatch_input_for_session(
    GameStreamSessionId, const GameStreamInputEvent& event) {
    std::unique_lock lock(mutex_);
    // Counted before the wait, so a test can see that an injection has begun while it is still
    // held.
    ++started_;
    // This blocks the calling thread itself. The wait gives up the mutex, which lets release() and
    // the accessors in meanwhile.
    released_.wait(lock, [this] { return !held_; });
    injected_.push_back(event);
    return {};
}

std::expected<void, GameStreamBackendError> RecordingInput::reset_input_for_session(GameStreamSessionId session_id) {
    // Resets ignore the hold, so they are recorded even while an injection is blocked.
    std::lock_guard lock(mutex_);
    resets_.push_back(session_id);
    return {};
}

void RecordingInput::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void RecordingInput::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    // Notifies after the lock is dropped, so woken threads can take it at once, and wakes all of
    // them because several injections may be held.
    released_.notify_all();
}

std::size_t RecordingInput::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

std::vector<GameStreamInputEvent> RecordingInput::injected() const {
    std::lock_guard lock(mutex_);
    return injected_;
}

std::vector<GameStreamSessionId> RecordingInput::resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

std::expected<void, GameStreamBackendError> ScriptedHandler::latch_idr(GameStreamSessionId session_id,
                                                                       bool idr_request) {
    std::lock_guard lock(mutex_);
    latches_.emplace_back(session_id, idr_request);
    return {};
}

// Answers as a cooperative host would: quality and resolution requests get their own values back,
// and display modes list a single 1920x1080 mode at 60. Kinds without a branch here get an error.
ScriptedHandler::OperationResult ScriptedHandler::default_answer(const GameStreamControlDisposition& operation) {
    if (const auto* quality = std::get_if<Disposition::Quality>(&operation.kind)) {
        if (quality->protocol == GameStreamQualityProtocol::V1) return Response{Response::GenericAck{}};
        // A request that names no size is answered with the 1920x1080 display size.
        const auto size = quality->dimensions.value_or(kDisplay);
        return Response{
            Response::Quality{size.width, size.height, quality->bitrate_kbps, quality->frame_rate, quality->protocol}};
    }
    if (std::holds_alternative<Disposition::DisplayModes>(operation.kind)) {
        return Response{
            Response::DisplayModes{{GameStreamDisplayMode{kDisplay.width, kDisplay.height, 60, true}}, kDisplay}};
    }
    if (const auto* resolution = std::get_if<Disposition::DisplayResolution>(&operation.kind)) {
        return Response{Response::DisplayResolution{resolution->dimensions.width, resolution->dimensions.height, 1}};
    }
    if (std::holds_alternative<Disposition::Terminate>(operation.kind)) return Response{Response::GenericAck{}};
    return std::unexpected(GameStreamBackendError::capture_failed("control operation does not require actor work"));
}

asio::awaitable<ScriptedHandler::OperationResult> ScriptedHandler::commit_actor_operation(
    GameStreamSessionId, GameStreamControlDisposition operation, ControlSessionAlive, std::uint64_t) {
    Script script;
    {
        std::lock_guard lock(mutex_);
        operations_.push_back(operation);
        // The script is copied before the gate, so replacing it while an operation is held affects
        // later operations only.
        script = script_;
    }
    // In place before the wait, so an operation destroyed while held at the gate counts as
    // aborted. The callback takes mutex_, so the watch must not be destroyed while this coroutine
    // holds that lock.
    AbortWatch watch{[this] {
        std::lock_guard lock(mutex_);
        ++aborted_;
    }};
    co_await operations_gate_.pass();
    // Set as soon as the gate is passed; from here on the operation counts as finished and not as
    // aborted.
    watch.finished = true;
    {
        std::lock_guard lock(mutex_);
        ++finished_;
    }
    // The script runs without the mutex, so it may call the handler's own accessors.
    co_return script ? script(operation) : default_answer(operation);
}

asio::awaitable<std::expected<void, GameStreamBackendError>> ScriptedHandler::retire_inactive_session(
    std::shared_ptr<const GameStreamSessionCapability> capability) {
    {
        std::lock_guard lock(mutex_);
        // Recorded before the gate, so a test can see that a retirement has started while it is
        // held.
        retirements_.push_back(capability->session_id);
    }
    co_await retirements_gate_.pass();
    co_return std::expected<void, GameStreamBackendError>{};
}

void ScriptedHandler::script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::vector<std::pair<GameStreamSessionId, bool>> ScriptedHandler::latches() const {
    std::lock_guard lock(mutex_);
    return latches_;
}

std::vector<GameStreamControlDisposition> ScriptedHandler::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

std::size_t ScriptedHandler::finished_operations() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

std::size_t ScriptedHandler::aborted_operations() const {
    std::lock_guard lock(mutex_);
    return aborted_;
}

std::vector<GameStreamSessionId> ScriptedHandler::retirements() const {
    std::lock_guard lock(mutex_);
    return retirements_;
}

ScriptedViewer::ScriptedViewer(udp::endpoint host, const SecretBytes<32>& control_secret, asio::ip::address local)
    : socket_(io_, udp::endpoint(local, 0)), host_(host), key_(derive_control_mac_key(control_secret)) {}

// Adds the tag made with this viewer's key. send_raw skips that step, so a test can send bytes
// that are damaged or carry no tag.
void ScriptedViewer::send(const Bytes& plaintext) {
    send_raw(*protect_with_key(plaintext, key_));
}

void ScriptedViewer::send_raw(const Bytes& datagram) {
    socket_.send_to(asio::buffer(datagram), host_);
}

std::optional<Bytes> ScriptedViewer::receive(std::chrono::milliseconds limit) {
    pollfd descriptor{.fd = socket_.native_handle(), .events = POLLIN, .revents = 0};
    // Waiting in poll bounds the blocking receive below. A timeout and a failed poll both come
    // back as no datagram.
    if (poll(&descriptor, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    // The extra byte keeps an oversized answer from being cut to exactly the permitted size and
    // passing for a valid one.
    Bytes datagram(kMaxControlDatagram + 1);
    udp::endpoint sender;
    datagram.resize(socket_.receive_from(asio::buffer(datagram), sender));
    // Must come before the tag is cut off, since a shorter datagram would put the end of the range
    // before its beginning.
    if (datagram.size() < kMinControlDatagram) throw std::runtime_error("answer shorter than its tag");
    Bytes plaintext(datagram.begin(), datagram.end() - kControlTagSize);
    // Checks the tag by protecting the plaintext again and comparing whole datagrams. This works
    // because the same key and plaintext give the same bytes.
    if (*protect_with_key(plaintext, key_) != datagram) throw std::runtime_error("answer tag does not check out");
    return plaintext;
}

bool ScriptedViewer::has_pending() const {
    // A zero timeout makes this return at once, and the datagram stays queued for receive. The
    // cast is needed because native_handle is not a const member.
    pollfd descriptor{.fd = const_cast<udp::socket&>(socket_).native_handle(), .events = POLLIN, .revents = 0};
    return poll(&descriptor, 1, 0) == 1;
}

PortableGameStreamControlSession LaunchedSession::registration() const {
    return PortableGameStreamControlSession{
        .capability = capability,
        .video_peer_cell = video_peer_cell,
        .audio_peer_cell = audio_peer_cell,
        .control_secret = control_secret,
        .quality_context = GameStreamQualityContext{kDisplay.width, kDisplay.height, 3, true},
    };
}

ControlActorHarness::ControlActorHarness(PortableGameStreamControlActorConfig config)
    : guard(GameStreamSessionGuard::with_limits(input)) {
    // Port 0 lets the system choose a free port; viewers learn it from the actor's local_addr.
    auto socket = std::make_shared<gamestream::udp::GameStreamUdpSocket>(
        udp::socket(io.context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    auto spawned = PortableGameStreamControlActor::spawn(
        std::move(socket), guard, handler, config,
        PortableGameStreamControlActorRuntime{.executor = io.context().get_executor(),
                                              .blocking = blocking.get_executor(),
                                              .input = input,
                                              .clock = clock});
    if (!spawned) throw std::runtime_error(spawned.error().message());
    actor.emplace(std::move(*spawned));
    client.emplace(actor->client());
}

// Opens every hold before stopping, because a held operation, retirement or injection could keep
// the stop or the final join waiting for ever.
ControlActorHarness::~ControlActorHarness() {
    input->release();
    handler->release_operations();
    handler->release_retirements();
    // Already empty if the test called stop or begin_stop, so the actor is not stopped twice.
    if (actor) stop();
    client.reset();
    blocking.join();
}

// Issues an admission and consumes it at once under a viewer name that is new for each launch. The
// actor knows nothing of the session until register_session is called.
LaunchedSession ControlActorHarness::launch() {
    const auto viewer = "viewer-" + std::to_string(++launches_);
    auto admission =
        guard->issue_launch_admission("host-1", viewer, std::chrono::system_clock::now() + std::chrono::seconds(60));
    if (!admission) throw std::runtime_error(admission.error().message());
    auto capability = guard->consume_launch_at("host-1", viewer, admission->token.expose_secret(),
                                               asio::ip::make_address("127.0.0.1"), std::chrono::steady_clock::now(),
                                               std::chrono::system_clock::now());
    if (!capability) throw std::runtime_error(capability.error().message());
    LaunchedSession session{.capability = *capability, .control_secret = {}};
    for (std::size_t i = 0; i < 32; ++i) {
        // Gives each launch its own repeatable secret: the first runs from 37 to 68, the second
        // from 74 to 105, and larger values wrap at 256.
        session.control_secret.mutable_span()[i] = static_cast<std::uint8_t>(launches_ * 37 + i);
    }
    return session;
}

std::expected<GameStreamSessionId, PortableGameStreamControlActorError> ControlActorHarness::register_session(
    const LaunchedSession& session) {
    return io.await(client->register_session(session.registration()));
}

std::expected<bool, PortableGameStreamControlActorError> ControlActorHarness::remove_session(
    GameStreamSessionId session_id) {
    return io.await(client->remove_session(session_id));
}

std::expected<void, PortableGameStreamControlActorError> ControlActorHarness::stop() {
    // Empties the member first, so the destructor finds nothing to stop even if the wait below
    // throws. The actor must still be present, so only one of stop and begin_stop may be called,
    // and only once.
    auto stopping = std::exchange(actor, std::nullopt);
    return io.await(std::move(*stopping).stop());
}

std::future<std::expected<void, PortableGameStreamControlActorError>> ControlActorHarness::begin_stop() {
    auto stopping = std::exchange(actor, std::nullopt);
    // Returns without waiting, which lets a test act while the stop is in progress and collect the
    // result from the future later.
    return asio::co_spawn(io.context(), std::move(*stopping).stop(), asio::use_future);
}

std::unique_ptr<ScriptedViewer> ControlActorHarness::viewer(const LaunchedSession& session) {
    // Reads the address from the actor, so viewers must be created before it is stopped.
    return std::make_unique<ScriptedViewer>(actor->local_addr(), session.control_secret);
}

std::unique_ptr<ScriptedViewer> ControlActorHarness::connect(const LaunchedSession& session) {
    auto connected = viewer(session);
    connected->send(media_ready_request(1));
    // No answer within the limit compares unequal as well, so silence also throws. Sequence 1 is
    // used up by this exchange.
    if (connected->receive() != generic_ack_plaintext(1)) throw std::runtime_error("MediaReady was not acknowledged");
    return connected;
}

}  // namespace lumaris::service::testing_support
