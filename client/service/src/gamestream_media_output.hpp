#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "async/async_semaphore.hpp"
#include "gamestream/authenticated_peer_source.hpp"
#include "gamestream/media_datagram_socket.hpp"
#include "gamestream/stream_output.hpp"
#include "gamestream/stream_output_config.hpp"
#include "gamestream_audio.hpp"
#include "gamestream_capture_publisher.hpp"
#include "gamestream_media_error.hpp"

namespace lumaris::service {

// The sending end of one launched session: numbers and packetises encoded video, encodes
// PCM into 20 ms Opus packets, and asks the session's capture for a keyframe when the viewer
// needs one. Video and audio have independent locks, each held for the whole send of a frame
// or block. Publishing never fails towards its caller: failures are logged and the event dropped.
class PortableGameStreamMediaOutput final : public GameStreamCapturePublisher {
public:
    static constexpr std::size_t kMaxAccessUnitBytes = 8 * 1024 * 1024;
    static constexpr std::size_t kMaxPcmSamples = 9600;  // 100 ms of 48 kHz stereo

    using Result = std::expected<void, PortableGameStreamMediaError>;

    // The sockets are the session's bound media sockets; the cells its authenticated
    // destinations, shared with whoever authenticates the viewer's media sources.
    static std::expected<std::shared_ptr<PortableGameStreamMediaOutput>, PortableGameStreamMediaError> create(
        StreamOutputConfig config, std::shared_ptr<MediaDatagramSocket> video_socket,
        std::shared_ptr<MediaDatagramSocket> audio_socket, std::shared_ptr<const AuthenticatedPeerSource> video_cell,
        std::shared_ptr<const AuthenticatedPeerSource> audio_cell);

    boost::asio::awaitable<void> publish(GameStreamCaptureEvent event) override;
    boost::asio::awaitable<Result> publish_video(GameStreamVideoFrame frame);
    boost::asio::awaitable<Result> publish_audio(GameStreamAudioFrame frame);

    // Held weakly, so the media output does not keep the capture alive. Only the first
    // attachment takes; answers whether this one did.
    bool attach_recovery_requester(std::weak_ptr<PortableGameStreamRecoveryRequester> requester);

private:
    struct VideoOutput {
        StreamOutput output;
        std::uint64_t frame_counter = 0;
    };
    struct AudioOutput {
        StreamOutput output;
        GameStreamOpusStage stage;
    };

    PortableGameStreamMediaOutput(VideoOutput video, AudioOutput audio);

    boost::asio::awaitable<Result> forward_recovery();

    AsyncMutex video_lock_;
    VideoOutput video_;
    AsyncMutex audio_lock_;
    AudioOutput audio_;
    std::mutex requester_mutex_;
    std::optional<std::weak_ptr<PortableGameStreamRecoveryRequester>> requester_;
};

}  // namespace lumaris::service
