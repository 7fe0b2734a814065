/*
 * Records the source address of a viewer's video or audio channel once the host instance, the
 * session and its media cell have been found under both locks. Every refusal made before the
 * recording gives the same NotRunning text.
 */
#include "gamestream_host_runtime/host_runtime.hpp"

namespace lumaris::service {

boost::asio::awaitable<std::expected<void, std::string>> PortableGameStreamHostRuntime::bind_media_peer(
    std::uint64_t host_instance, GameStreamSessionId session_id, GameStreamUdpChannel channel,
    boost::asio::ip::udp::endpoint source, SourceRoute local_route) {
    auto operation = co_await operation_lock_.lock();
    auto state = co_await state_.lock();
    const auto not_running = [] {
        return std::unexpected(
            PortableGameStreamRuntimeError::of(PortableGameStreamRuntimeError::Kind::NotRunning).message());
    };
    // The instance must match too, so a late call for an earlier host cannot touch a session of
    // the current one. A session in clean-up counts as gone.
    auto* host = state->running(host_instance);
    if (!host || host->cleanups_in_flight.contains(session_id) || channel == GameStreamUdpChannel::Control) {
        co_return not_running();
    }
    const auto found = host->active_sessions.find(session_id);
    if (found == host->active_sessions.end() || !found->second.material) co_return not_running();
    auto& session = found->second;
    const auto& cell =
        channel == GameStreamUdpChannel::Video ? session.media.video_peer_cell : session.media.audio_peer_cell;
    if (!cell) co_return not_running();
    const auto capability = session.material->capability;
    // The callbacks refer to the session and to locals of this coroutine. That holds because the
    // recording is a plain call, finished before the locks are released.
    const PunchedMediaChannel punched{
        .cell = *cell,
        .bind_udp_peer =
            [&](const boost::asio::ip::udp::endpoint& peer) -> std::expected<GameStreamUdpPeerBinding, std::string> {
            auto bound = host->guard->bind_udp_peer(*capability, session_id, channel, peer);
            if (!bound) return std::unexpected(bound.error().message());
            return *bound;
        },
        .latch_keyframe_request =
            [&session] {
                if (session.recovery) session.recovery->request();
            },
    };
    co_return record_punched_media_peer(punched, channel, source, local_route);
}

}  // namespace lumaris::service
