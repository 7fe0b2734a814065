/*
 * Brings up the media side of a session in separate steps: the output with its two peer cells, the
 * capture, the recovery link between them, and the session's registration with the control actor.
 * LaunchSessionSetup keeps no state, so whatever a step creates goes back to the caller, who also
 * has to undo it. Failures come back as values of the step's result type.
 */
#include "gamestream_host_runtime/launch_session_setup.hpp"

namespace lumaris::service {

namespace {

// Frames waiting between the capture's pumps and the media output.
constexpr std::size_t kPublisherQueueCapacity = 8;

}  // namespace

std::expected<void, AuthenticatedGameStreamPeerError> clear_media_peers(const SessionMediaOutput& media) {
    // Starts out as success and takes an error just once, so a later failure does not replace the
    // first: if both cells fail, the video error is returned.
    std::expected<void, AuthenticatedGameStreamPeerError> first;
    for (const auto& cell : {media.video_peer_cell, media.audio_peer_cell}) {
        // An empty cell has nothing to clear and does not count as a failure.
        if (!cell) continue;
        if (auto cleared = cell->update(std::nullopt); !cleared && first) first = std::unexpected(cleared.error());
    }
    return first;
}

std::expected<SessionMediaOutput, PortableGameStreamMediaError> LaunchSessionSetup::build_media_output(
    StreamOutputConfig config, gamestream::udp::SharedUdpSocket video_socket,
    gamestream::udp::SharedUdpSocket audio_socket) {
    auto video_cell = std::make_shared<AuthenticatedGameStreamPeerCell>();
    auto audio_cell = std::make_shared<AuthenticatedGameStreamPeerCell>();
    // The cells are passed as copies, so the output and the returned SessionMediaOutput share
    // them: clearing a cell through clear_media_peers reaches the one the output was given. Moving
    // them here would leave null pointers in the result, which clear_media_peers skips without an
    // error.
    auto output = PortableGameStreamMediaOutput::create(std::move(config), std::move(video_socket),
                                                        std::move(audio_socket), video_cell, audio_cell);
    if (!output) return std::unexpected(std::move(output.error()));
    return SessionMediaOutput{.output = std::move(*output),
                              .video_peer_cell = std::move(video_cell),
                              .audio_peer_cell = std::move(audio_cell)};
}

boost::asio::awaitable<PortableGameStreamCaptureRuntime::StartResult> LaunchSessionSetup::start_capture(
    std::shared_ptr<GameStreamBackend> backend, GameStreamSessionId session,
    std::optional<GameStreamDisplayChoice> display, std::shared_ptr<GameStreamCapturePublisher> publisher,
    GameStreamCaptureDemand demand) {
    // Both branches use the same queue capacity and demand; they differ just in whether the caller
    // names the display.
    if (display) {
        co_return co_await PortableGameStreamCaptureRuntime::start_for_session_on_display(
            std::move(backend), std::move(publisher), session, *display, kPublisherQueueCapacity, demand);
    }
    co_return co_await PortableGameStreamCaptureRuntime::start_for_session(std::move(backend), std::move(publisher),
                                                                           session, kPublisherQueueCapacity, demand);
}

bool LaunchSessionSetup::attach_recovery(PortableGameStreamMediaOutput& output,
                                         std::weak_ptr<PortableGameStreamRecoveryRequester> capture) {
    // The output is handed a weak pointer, so this link by itself does not keep the capture alive.
    return output.attach_recovery_requester(std::move(capture));
}

boost::asio::awaitable<std::expected<GameStreamSessionId, PortableGameStreamControlActorError>>
LaunchSessionSetup::register_control(PortableGameStreamControlActorClient client,
                                     PortableGameStreamControlSession session) {
    co_return co_await client.register_session(std::move(session));
}

}  // namespace lumaris::service
