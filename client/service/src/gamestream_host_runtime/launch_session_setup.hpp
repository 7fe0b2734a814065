#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "gamestream/authenticated_peer_cell.hpp"
#include "gamestream/stream_output_config.hpp"
#include "gamestream/udp_socket.hpp"
#include "gamestream_backend.hpp"
#include "gamestream_capture_runtime.hpp"
#include "gamestream_control_actor/control_actor.hpp"
#include "gamestream_media_output.hpp"

namespace lumaris::service {

// A session's media output with the two cells that hold where its video and audio may go.
struct SessionMediaOutput {
    std::shared_ptr<PortableGameStreamMediaOutput> output;
    std::shared_ptr<AuthenticatedGameStreamPeerCell> video_peer_cell;
    std::shared_ptr<AuthenticatedGameStreamPeerCell> audio_peer_cell;
};

// Clears both cells, even when the first cannot be; answers the first failure, video first.
std::expected<void, AuthenticatedGameStreamPeerError> clear_media_peers(const SessionMediaOutput& media);

// The steps of a launch that bring a session's media up, each on its real component. The
// runtime takes them through this seam so that a test can fail any one of them in turn.
class LaunchSessionSetup {
public:
    virtual ~LaunchSessionSetup() = default;

    virtual std::expected<SessionMediaOutput, PortableGameStreamMediaError> build_media_output(
        StreamOutputConfig config, gamestream::udp::SharedUdpSocket video_socket,
        gamestream::udp::SharedUdpSocket audio_socket);
    // On the chosen display, when one was bound before the launch.
    virtual boost::asio::awaitable<PortableGameStreamCaptureRuntime::StartResult> start_capture(
        std::shared_ptr<GameStreamBackend> backend, GameStreamSessionId session,
        std::optional<GameStreamDisplayChoice> display, std::shared_ptr<GameStreamCapturePublisher> publisher,
        GameStreamCaptureDemand demand);
    // Whether the capture became the media output's recovery requester.
    virtual bool attach_recovery(PortableGameStreamMediaOutput& output,
                                 std::weak_ptr<PortableGameStreamRecoveryRequester> capture);
    virtual boost::asio::awaitable<std::expected<GameStreamSessionId, PortableGameStreamControlActorError>>
    register_control(PortableGameStreamControlActorClient client, PortableGameStreamControlSession session);
};

}  // namespace lumaris::service
