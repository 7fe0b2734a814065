/*
 * Lets tests drive a complete host runtime on loopback through plain blocking calls, and make
 * chosen parts of it fail. Each harness method starts a runtime coroutine and has io.await turn it
 * into an ordinary result, copying replies and tokens into standard types. The launch setup runs
 * the real steps but can fail or hold some of them, and it records what passed through for the
 * test to read under a mutex. A scripted UPnP mapper hands out leases that the test still controls
 * afterwards. Free functions at the end fetch a reply over HTTPS and take it apart.
 */
#include "host_runtime_harness.hpp"

#include <openssl/evp.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace lumaris::service::testing_support {

namespace asio = boost::asio;

// The injected failure returns before the real step, so no output is built and the earlier
// recorded one stays. A successful build is returned and also kept for last_media.
std::expected<SessionMediaOutput, PortableGameStreamMediaError> FaultyLaunchSetup::build_media_output(
    StreamOutputConfig config, gamestream::udp::SharedUdpSocket video_socket,
    gamestream::udp::SharedUdpSocket audio_socket) {
    if (failing_ == Step::MediaOutput) {
        return std::unexpected(PortableGameStreamMediaError::output_failed("injected media output failure"));
    }
    auto media =
        LaunchSessionSetup::build_media_output(std::move(config), std::move(video_socket), std::move(audio_socket));
    std::lock_guard lock(mutex_);
    if (media) media_ = *media;
    return media;
}

asio::awaitable<PortableGameStreamCaptureRuntime::StartResult> FaultyLaunchSetup::start_capture(
    std::shared_ptr<GameStreamBackend> backend, GameStreamSessionId session,
    std::optional<GameStreamDisplayChoice> display, std::shared_ptr<GameStreamCapturePublisher> publisher,
    GameStreamCaptureDemand demand) {
    // Counted before the gate, so a test can see that an attempt has arrived while the gate still
    // holds it.
    ++capture_attempts_;
    co_await capture_gate_.pass();
    auto started =
        co_await LaunchSessionSetup::start_capture(std::move(backend), session, display, std::move(publisher), demand);
    if (started) {
        // Locked after the last co_await, so the mutex is not held while the coroutine is
        // suspended. Failed starts count as attempts but are not recorded as captures.
        std::lock_guard lock(mutex_);
        captures_.emplace_back(session, demand);
    }
    co_return started;
}

// An injected failure skips the real attachment altogether, unlike the control registration
// failure, which comes after the real step.
bool FaultyLaunchSetup::attach_recovery(PortableGameStreamMediaOutput& output,
                                        std::weak_ptr<PortableGameStreamRecoveryRequester> capture) {
    if (failing_ == Step::RecoveryAttach) return false;
    return LaunchSessionSetup::attach_recovery(output, std::move(capture));
}

asio::awaitable<std::expected<GameStreamSessionId, PortableGameStreamControlActorError>>
FaultyLaunchSetup::register_control(PortableGameStreamControlActorClient client,
                                    PortableGameStreamControlSession session) {
    {
        // The secret must be copied before the session is moved into the real step below. The
        // inner scope frees the mutex before that step is awaited.
        std::lock_guard lock(mutex_);
        control_secret_ = session.control_secret;
    }
    auto registered = co_await LaunchSessionSetup::register_control(std::move(client), std::move(session));
    // The real registration has already run by now. The caller therefore sees an error although
    // the actor may hold the session, which exercises the cleanup of a half-finished launch.
    if (failing_ == Step::ControlRegistration) {
        co_return std::unexpected(
            PortableGameStreamControlActorError::of(PortableGameStreamControlActorError::Kind::CommandChannelClosed));
    }
    co_return registered;
}

std::optional<SessionMediaOutput> FaultyLaunchSetup::last_media() const {
    std::lock_guard lock(mutex_);
    return media_;
}

std::vector<std::pair<GameStreamSessionId, GameStreamCaptureDemand>> FaultyLaunchSetup::captures() const {
    std::lock_guard lock(mutex_);
    return captures_;
}

// Holds the secret of the latest registration attempt, even if that attempt failed; empty before
// the first.
std::optional<SecretBytes<32>> FaultyLaunchSetup::last_control_secret() const {
    std::lock_guard lock(mutex_);
    return control_secret_;
}

namespace {

// The runtime owns this handle alone, while the test shares the lease behind it. The test can thus
// change the publication during a session and still inspect the lease after the runtime has
// dropped the handle.
class ScriptedLeaseHandle final : public GameStreamUpnpLease {
public:
    explicit ScriptedLeaseHandle(std::shared_ptr<ScriptedUpnpLease> lease) : lease_(std::move(lease)) {}

    PublicationState publication() const override { return lease_->publication(); }
    std::optional<GameStreamPublicEndpoints> endpoints_if_healthy() const override {
        return lease_->publication().endpoints;
    }
    asio::awaitable<void> release() override { return lease_->release(); }

private:
    std::shared_ptr<ScriptedUpnpLease> lease_;
};

}  // namespace

PublicationState ScriptedUpnpLease::publication() const {
    std::lock_guard lock(mutex_);
    return publication_;
}

asio::awaitable<void> ScriptedUpnpLease::release() {
    // Thrown before the flag is set, so a failed release does not count as released. As this is a
    // coroutine, the exception reaches whoever awaits it.
    if (throw_on_release_) throw std::runtime_error("injected UPnP release failure");
    released_ = true;
    co_return;
}

// The generation rises only when the endpoints really change. Starting from no endpoints,
// publishing A, then A again, then nothing raises it by two.
void ScriptedUpnpLease::publish(std::optional<GameStreamPublicEndpoints> endpoints) {
    std::lock_guard lock(mutex_);
    if (publication_.endpoints == endpoints) return;
    publication_.endpoints = endpoints;
    ++publication_.generation;
}

asio::awaitable<std::unique_ptr<GameStreamUpnpLease>> ScriptedUpnpMapper::map(PortBlock bound, asio::ip::address_v4) {
    std::lock_guard lock(mutex_);
    // Recorded before the lease is looked at, so mapped_ports answers even when the mapping yields
    // nothing.
    ports_ = bound;
    if (!next_) co_return nullptr;
    // The exchange empties next_, so one prepared lease serves one mapping; another map call
    // without a new prepare gives null.
    co_return std::make_unique<ScriptedLeaseHandle>(std::exchange(next_, nullptr));
}

// Replaces a prepared lease that has not been taken yet. The returned pointer is the test's means
// of publishing endpoints and checking the release later.
std::shared_ptr<ScriptedUpnpLease> ScriptedUpnpMapper::prepare() {
    std::lock_guard lock(mutex_);
    next_ = std::make_shared<ScriptedUpnpLease>();
    return next_;
}

std::optional<PortBlock> ScriptedUpnpMapper::mapped_ports() const {
    std::lock_guard lock(mutex_);
    return ports_;
}

HostRuntimeHarness::HostRuntimeHarness(SyntheticCaptureOptions backend_options,
                                       std::shared_ptr<GameStreamUpnpMapper> upnp,
                                       std::vector<PortBlock> candidate_blocks)
    : backend(std::make_shared<SyntheticGameStreamBackend>(backend_options)) {
    // The runtime shares the backend, cleanup clock and setup with the harness, so a test can
    // steer them while it runs. Binding to loopback and using no STUN server keep startup
    // independent of the outside network.
    runtime = PortableGameStreamHostRuntime::create(backend,
                                                    {.executor = io.context().get_executor(),
                                                     .blocking = blocking.get_executor(),
                                                     .cleanup_clock = cleanup_clock,
                                                     .upnp = std::move(upnp),
                                                     .session_setup = setup},
                                                    {.candidate_blocks = std::move(candidate_blocks),
                                                     .stun = NoStunServer{},
                                                     .bind_address = asio::ip::make_address("127.0.0.1")});
}

// Stops the runtime while its executors still work, then drops the harness's reference, and last
// waits for the blocking pool to finish its work. An exception leaving a destructor would end the
// whole test program, so it is caught; an error returned by stop is ignored.
HostRuntimeHarness::~HostRuntimeHarness() {
    try {
        (void)stop();
    } catch (const std::exception&) {
        // A hung stop leaves the rest to the context's end.
    }
    runtime.reset();
    blocking.join();
}

HostRuntimeHarness::Result<PortableGameStreamHostStartInfo> HostRuntimeHarness::start(const std::string& server_name) {
    return io.await(runtime->start(server_name));
}

HostRuntimeHarness::Result<void> HostRuntimeHarness::stop() {
    return io.await(runtime->stop());
}

HostRuntimeHarness::Result<PortableGameStreamHostStartInfo> HostRuntimeHarness::snapshot() {
    return io.await(runtime->registration_snapshot());
}

HostRuntimeHarness::Result<std::string> HostRuntimeHarness::authorize(const std::string& viewer_id,
                                                                      const std::string& host_id, bool capture_cursor) {
    auto grant = io.await(runtime->authorize(viewer_id, host_id, capture_cursor));
    if (!grant) return std::unexpected(grant.error());
    // Copied into a string because the grant, and the view into it, end with this function.
    return std::string(grant->launch_token.view());
}

HostRuntimeHarness::Result<void> HostRuntimeHarness::revoke(const std::string& viewer_id) {
    return io.await(runtime->revoke(viewer_id));
}

HostRuntimeHarness::Result<std::vector<std::string>> HostRuntimeHarness::session_snapshot() {
    return io.await(runtime->session_snapshot());
}

std::optional<HostRuntimeInspection> HostRuntimeHarness::inspect() {
    return io.await(runtime->inspect());
}

// Without relayed_viewer the request appears to come directly from loopback; with it, from that
// viewer through the relay. No particular runtime instance is expected; tests that need one call
// handle.
HostRuntimeHarness::Result<LaunchReply> HostRuntimeHarness::request(NvHttpEndpoint endpoint,
                                                                    const std::map<std::string, std::string>& query,
                                                                    std::optional<std::string> relayed_viewer) {
    PortableNvHttpRequest request{.endpoint = endpoint};
    for (const auto& [key, value] : query) request.query.insert(key, std::string(value));
    NvHttpRequestOrigin origin = NvHttpDirectOrigin{asio::ip::make_address("127.0.0.1")};
    if (relayed_viewer) origin = NvHttpRelayOrigin{*relayed_viewer};
    return handle(std::move(request), std::move(origin), std::nullopt);
}

HostRuntimeHarness::Result<LaunchReply> HostRuntimeHarness::handle(PortableNvHttpRequest request,
                                                                   NvHttpRequestOrigin origin,
                                                                   std::optional<std::uint64_t> expected_instance) {
    // The lambda captures nothing and takes its arguments by value, because parameters live in the
    // coroutine frame while captures would live in the lambda object. The shared pointer also
    // keeps the runtime alive until the task ends.
    auto task = [](std::shared_ptr<PortableGameStreamHostRuntime> runtime, PortableNvHttpRequest request,
                   NvHttpRequestOrigin origin,
                   std::optional<std::uint64_t> expected_instance) -> asio::awaitable<Result<LaunchReply>> {
        auto reply = co_await runtime->handle_parsed_control(std::move(request), std::move(origin), expected_instance);
        if (!reply) co_return std::unexpected(reply.error());
        co_return LaunchReply{.status = reply->status_code(), .body = std::string(reply->body())};
    };
    return io.await(task(runtime, std::move(request), std::move(origin), expected_instance));
}

// Goes through the runtime's signaling entry with a raw path, so the runtime itself has to
// interpret the path; request passes an already parsed endpoint instead.
HostRuntimeHarness::Result<LaunchReply> HostRuntimeHarness::relay(const std::string& viewer_id, const std::string& path,
                                                                  const std::map<std::string, std::string>& query) {
    auto task = [](std::shared_ptr<PortableGameStreamHostRuntime> runtime, std::string viewer_id, std::string path,
                   NvHttpQuery query) -> asio::awaitable<Result<LaunchReply>> {
        auto reply =
            co_await runtime->handle_signaling_control(std::move(viewer_id), std::move(path), std::move(query));
        if (!reply) co_return std::unexpected(reply.error());
        co_return LaunchReply{.status = reply->status_code(), .body = std::string(reply->body())};
    };
    NvHttpQuery relayed;
    for (const auto& [key, value] : query) relayed.insert(key, std::string(value));
    return io.await(task(runtime, viewer_id, path, std::move(relayed)));
}

HostRuntimeHarness::Result<GameStreamDisplaySelection> HostRuntimeHarness::set_display(
    const std::string& viewer_id, std::optional<std::string> launch_token, std::uint32_t display_id) {
    // A missing token stays missing rather than becoming an empty one, so tests can tell the two
    // cases apart.
    std::optional<SecretString> token;
    if (launch_token) token.emplace(std::move(*launch_token));
    return io.await(runtime->set_viewer_display(viewer_id, std::move(token), display_id));
}

// Calls the runtime's handler directly, with no control actor or datagram between. The test
// supplies the liveness object and epoch itself, so it can pass any combination; the sequence is
// fixed at 1.
PortableGameStreamControlHandler::OperationResult HostRuntimeHarness::commit(
    GameStreamSessionId session_id, GameStreamControlDisposition::Kind operation, ControlSessionAlive alive,
    std::uint64_t alive_epoch) {
    GameStreamControlDisposition disposition{.sequence = 1, .kind = std::move(operation)};
    return io.await(runtime->commit_actor_operation(session_id, std::move(disposition), std::move(alive), alive_epoch));
}

// Returned by value, so a test can alter or remove single entries before giving the map to request
// or relay.
std::map<std::string, std::string> HostRuntimeHarness::launch_query(const std::string& viewer_id,
                                                                    const std::string& token) const {
    return {{"uniqueid", viewer_id}, {"hostid", kRuntimeHostId}, {"launch_token", token},
            {"mode", "320x240x30"},  {"bitrate", "2000"},        {"qualityprotocol", "3"}};
}

LaunchReply parse_http_reply(const std::string& reply) {
    LaunchReply parsed;
    // "HTTP/1.1 200 OK"
    if (reply.size() > 12 && reply.starts_with("HTTP/1.1 ")) parsed.status = std::stoi(reply.substr(9, 3));
    // The body starts four characters on, after the blank line that ends the headers. Without that
    // line the body stays empty, and without a status line the status keeps its default.
    const auto end = reply.find("\r\n\r\n");
    if (end != std::string::npos) parsed.body = reply.substr(end + 4);
    return parsed;
}

// Finds the first opening tag written exactly so, without attributes. For "b" in
// "<a><b>7</b></a>", start is 3 and end is 7, so one character is taken from position 6: "7". An
// empty element gives an empty string, a missing one gives nothing.
std::optional<std::string> xml_element(const std::string& body, const std::string& name) {
    const auto open = "<" + name + ">";
    const auto start = body.find(open);
    if (start == std::string::npos) return std::nullopt;
    const auto end = body.find("</" + name + ">", start);
    if (end == std::string::npos) return std::nullopt;
    return body.substr(start + open.size(), end - start - open.size());
}

std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& text) {
    // Base64 comes in groups of four characters. Refusing empty text also ensures that the padding
    // check below has characters to look at.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> decoded(text.size() / 4 * 3);
    const int length = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "TQ=="
    // reports 3 bytes, has 2 padding signs and leaves 1 byte.
    decoded.resize(static_cast<std::size_t>(length) - padding);
    return decoded;
}

LaunchReply curl_get(std::uint16_t port, const std::string& path_and_query) {
    // --include puts the status line and headers into the output, where parse_http_reply looks for
    // them, and --insecure accepts the host's certificate unchecked. The quotes keep the shell
    // from acting on "&" in the query. Error text joins the output through 2>&1; having no status
    // line, it leaves the default status. The outer timeout ends curl should its own ten-second
    // limit not do so.
    const std::string command =
        "timeout 20 curl --insecure --silent --show-error --include --max-time 10 "
        "'https://127.0.0.1:" +
        std::to_string(port) + path_and_query + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string output;
    std::array<char, 4096> buffer{};
    while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), got);
    ::pclose(pipe);
    return parse_http_reply(output);
}

}  // namespace lumaris::service::testing_support
