/*
 * Turns a launch query into a running session. Checks come first and change nothing; then the
 * protocol core commits the launch, and media, capture, recovery and control registration are
 * built on top of it. From the commit on, a rollback object holds each finished piece, so an early
 * return undoes them. Once the session is published and stored in `active_sessions`, the rollback
 * is disarmed and the regular clean-up takes over. Refusals and setup failures come back as NVHTTP
 * responses.
 */
#include <variant>

#include "gamestream/random_bytes.hpp"
#include "gamestream_host_runtime/host_runtime.hpp"
#include "gamestream_host_runtime/launch_rollback.hpp"
#include "gamestream_host_runtime/launch_rules.hpp"
#include "gamestream_protocol/decimal.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace asio = boost::asio;
using ProtocolError = PortableGameStreamProtocolError;
using ProtocolKind = PortableGameStreamProtocolError::Kind;

namespace {

constexpr char kHostRuntimeLaunchLogTarget[] = "lumaris_service::gamestream_host_runtime";

PortableNvHttpResponse launch_refused(ProtocolKind kind) {
    return launch_error_response(ProtocolError::of(kind));
}

// The video key, the audio key and the IV, in that order.
std::shared_ptr<const SessionSecrets> draw_session_secrets(const RandomSource& random) {
    auto secrets = std::make_shared<SessionSecrets>();
    // The order decides which draw goes to which secret, which matters with a supplied random
    // source. One failed draw discards the whole set, so no partly filled secrets get out.
    for (auto* secret : {&secrets->video_key, &secrets->audio_key, &secrets->iv}) {
        // An unset source falls back to `random_bytes`.
        const auto drawn = random ? random(secret->mutable_span()) : random_bytes(secret->mutable_span());
        if (!drawn) return nullptr;
    }
    return secrets;
}

}  // namespace

// `host` and `origin` are references used across awaits, so the caller must keep both alive and
// keep others from changing the host's maps until this returns.
asio::awaitable<PortableNvHttpResponse> PortableGameStreamHostRuntime::launch_locked(
    RunningHost& host, NvHttpQuery query, const NvHttpRequestOrigin& origin) {
    auto& core = *host.protocol;
    std::optional<std::uint32_t> display_id;
    // Read before `parse_launch` takes the query. A missing id means no display was chosen,
    // whereas one that does not parse refuses the launch.
    if (const auto text = query.find("display_id")) {
        display_id = parse_nvhttp_unsigned<std::uint32_t>(*text);
        if (!display_id) co_return launch_refused(ProtocolKind::InvalidLaunchRequest);
    }
    auto parameters = core.parse_launch(std::move(query));
    if (!parameters) co_return launch_error_response(parameters.error());
    const auto* relay = std::get_if<NvHttpRelayOrigin>(&origin);
    // Over the relay, the viewer named in the query must be the one the origin names.
    if (relay && parameters->viewer_id != relay->viewer_id) co_return launch_refused(ProtocolKind::LaunchNotAuthorized);
    const auto streaming = core.viewer_has_active_session(parameters->viewer_id);
    if (!streaming) co_return launch_error_response(streaming.error());
    if (*streaming) co_return launch_refused(ProtocolKind::ViewerAlreadyActive);
    const auto admitted = host.guard->launch_admission_is_valid(parameters->host_id, parameters->viewer_id,
                                                                parameters->launch_token.view());
    // Two separate outcomes: the guard could not decide, or it decided against this launch.
    if (!admitted) co_return error_response(ProtocolError::session_guard(admitted.error()));
    if (!*admitted) co_return launch_refused(ProtocolKind::LaunchNotAuthorized);

    // Drawn before the commit, so a failure leaves nothing to undo.
    auto secrets = draw_session_secrets(environment_.random);
    if (!secrets) co_return launch_refused(ProtocolKind::RandomFailed);
    // Hashed now because the commit below moves the token away.
    const auto token_digest = sha256_text(parameters->launch_token.view());
    std::optional<PendingDisplayBinding> display;
    if (display_id) {
        // A display id in the query needs a pending binding for the same viewer, token and
        // display.
        display = pending_display_for_launch(host.pending_displays, parameters->viewer_id, token_digest, *display_id);
        if (!display) co_return launch_refused(ProtocolKind::InvalidLaunchRequest);
        // The display may have changed size since it was bound, and a launch with stale dimensions
        // is refused.
        const auto size = backend_->display_dimensions(*display_id);
        if (!size || size->first != display->width || size->second != display->height) {
            co_return launch_refused(ProtocolKind::InvalidLaunchRequest);
        }
    }

    const std::string viewer_id = parameters->viewer_id;
    auto committed = core.commit_launch({.host_id = std::move(parameters->host_id),
                                         .viewer_id = parameters->viewer_id,
                                         .launch_token = std::move(parameters->launch_token),
                                         .origin = origin,
                                         .options = parameters->options,
                                         .secrets = secrets,
                                         .token_digest = token_digest,
                                         .stream = parameters->stream});
    if (!committed) co_return launch_error_response(committed.error());
    // A committed launch uses up the viewer's pending choice, even if the query named no display.
    if (const auto entry = host.pending_displays.find(viewer_id); entry != host.pending_displays.end()) {
        host.pending_displays.erase(entry);
    }
    const bool remote = origin_paces_keyframes(origin);
    // Clamped before the record moves into the rollback, so the capture demand and the committed
    // record agree on the bitrate.
    committed->stream = clamp_wan_bitrate(committed->stream, remote);
    const auto stream = committed->stream;
    // Refers into `committed`, so it must not be read after the move into the rollback below;
    // later code uses `session.options`.
    const auto& options = committed->options;
    // `consume_capture_cursor` stands first so that it runs whatever the options say. The cursor
    // is drawn into the video when it returns true, the viewer speaks the cursor protocol and does
    // not draw the cursor locally.
    const bool cursor_in_video =
        consume_capture_cursor(host.capture_cursor, viewer_id) && options.cursor_protocol && !options.local_cursor;

    PendingLaunchRollback rollback(std::move(*committed), weak_from_this(), host.protocol, host.control_client,
                                   environment_.executor);
    const auto& session = rollback.committed();
    const auto session_id = session.session_id;
    auto& setup = *environment_.session_setup;
    // The setup steps below share one refusal for the viewer.
    const auto setup_required = [] { return launch_refused(ProtocolKind::RuntimeSetupRequired); };

    auto media = setup.build_media_output({.video_key = secrets->video_key,
                                           .audio_key = secrets->audio_key,
                                           .iv = secrets->iv,
                                           .fec_enabled = session.options.fec != 0,
                                           .pace_keyframes = remote,
                                           .multi_block_fec = session.options.fec_multi_block != 0,
                                           .fec_percent = session.options.fec_percentage},
                                          host.transport->video_socket, host.transport->audio_socket);
    if (!media) {
        log::debug(kHostRuntimeLaunchLogTarget, "Portable GameStream media setup failed: {}", media.error().message());
        co_return setup_required();
    }
    // Handed over as soon as it exists, so a failure in the next step already covers it.
    rollback.hold(*media);

    std::optional<GameStreamDisplayChoice> choice;
    if (display) choice = GameStreamDisplayChoice{display->display_id, display->width, display->height};
    const GameStreamCaptureDemand demand{.width = stream.width,
                                         .height = stream.height,
                                         .fps = stream.frame_rate,
                                         .bitrate_kbps = stream.bitrate_kbps,
                                         .codec = stream.codec,
                                         .capture_cursor = cursor_in_video};
    auto capture = co_await setup.start_capture(backend_, session_id, choice, media->output, demand);
    if (!capture) {
        log::debug(kHostRuntimeLaunchLogTarget, "Portable GameStream capture setup failed: {}",
                   capture.error().message());
        co_return setup_required();
    }
    rollback.hold(*capture);
    // Joins the media output to the capture before the latch starts over that capture.
    if (!setup.attach_recovery(*media->output, *capture)) co_return setup_required();

    auto recovery = RecoveryLatch::start(*capture, environment_.executor);
    rollback.hold(recovery);
    // Makes the latch reachable by session id; `cleanup_detached_session` clears it under the same
    // id.
    install_recovery(session_id, recovery);

    // Hands the control side the same peer cells the media output uses, plus the launch size for
    // later quality requests.
    PortableGameStreamControlSession registration{
        .capability = session.capability,
        .video_peer_cell = media->video_peer_cell,
        .audio_peer_cell = media->audio_peer_cell,
        .control_secret = secrets->control_secret(),
        .quality_context = {.launch_width = session.stream.width,
                            .launch_height = session.stream.height,
                            .quality_protocol = session.options.quality_protocol,
                            .dimensions_negotiated = session.options.quality_dimensions != 0},
    };
    // Registered before publishing, so a session the control side rejected does not reach
    // `active_sessions`.
    auto registered = co_await setup.register_control(host.control_client, std::move(registration));
    if (!registered) {
        log::debug(kHostRuntimeLaunchLogTarget, "Portable GameStream control registration failed: {}",
                   registered.error().message());
        co_return setup_required();
    }

    // Moves the record out of the rollback, so `session` must not be read from here on.
    auto published_session = rollback.take_committed();
    published_session.cursor_in_video = cursor_in_video ? 1 : 0;
    // Returns a pair: the runtime material that the session keeps for its clean-up, and the
    // response for the viewer.
    auto published = core.publish_launch(std::move(published_session));
    host.active_sessions.insert_or_assign(session_id, ActiveRuntimeSession{.viewer_id = viewer_id,
                                                                           .material = std::move(published.first),
                                                                           .media = std::move(*media),
                                                                           .capture = std::move(*capture),
                                                                           .recovery = std::move(recovery),
                                                                           .keyframe_pacing = remote});
    // Disarmed last, once the map owns the parts; any earlier and a failure in between would leave
    // them without an owner to undo them.
    rollback.disarm();
    co_return std::move(published.second);
}

}  // namespace lumaris::service
