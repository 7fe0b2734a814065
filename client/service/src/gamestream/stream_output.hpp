#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gamestream/aes_gcm.hpp"
#include "gamestream/authenticated_peer_source.hpp"
#include "gamestream/media_datagram_socket.hpp"
#include "gamestream/stream_output_config.hpp"
#include "gamestream/video_packetiser.hpp"

namespace lumaris::service {

struct StreamVideoFrame {
    std::vector<std::uint8_t> data;  // one encoded access unit
    std::uint64_t timestamp_us = 0;  // capture time
    std::uint64_t frame_index = 0;   // must fit in 32 bits
    bool is_keyframe = false;
};

struct StreamAudio {
    std::vector<std::uint8_t> data;  // one Opus packet
    std::uint64_t timestamp_us = 0;  // capture time
    std::uint32_t samples_per_channel = 0;
};

// Sends one GameStream session's media: video frames cut into sealed shards with optional
// Reed-Solomon parity, and sealed Opus packets, each only to the channel's authenticated
// destination. Not thread-safe: its owner sends one frame or packet at a time, under its lock.
class StreamOutput {
public:
    using SendResult = std::expected<void, std::string>;

    explicit StreamOutput(StreamOutputConfig config);

    const StreamOutputConfig& config() const { return config_; }

    void install_video_cipher(AesGcm cipher) { video_cipher_.emplace(std::move(cipher)); }
    void install_audio_cipher(AesGcm cipher) { audio_cipher_.emplace(std::move(cipher)); }
    void install_video_socket(std::shared_ptr<MediaDatagramSocket> socket) { video_socket_ = std::move(socket); }
    void install_audio_socket(std::shared_ptr<MediaDatagramSocket> socket) { audio_socket_ = std::move(socket); }
    void install_video_cell(std::shared_ptr<const AuthenticatedPeerSource> cell) { video_cell_ = std::move(cell); }
    void install_audio_cell(std::shared_ptr<const AuthenticatedPeerSource> cell) { audio_cell_ = std::move(cell); }

    // Video is withheld until a keyframe has reached the current destination.
    void set_awaiting_keyframe() { awaiting_keyframe_ = true; }
    bool awaiting_keyframe() const { return awaiting_keyframe_; }
    // Whether a keyframe should be asked of the encoder; reading clears it.
    bool take_keyframe_needed() { return std::exchange(keyframe_needed_, false); }

    // A frame that has no authenticated destination, that waits for a keyframe, or whose
    // destination changes while it is sent, is dropped (in part) without error.
    boost::asio::awaitable<SendResult> send_video_gamestream(StreamVideoFrame frame);
    // A packet without an authenticated destination, or whose destination changes before it
    // leaves, is dropped without error and does not use up a sequence number.
    boost::asio::awaitable<SendResult> send_audio_gamestream(StreamAudio packet);

    // The current video destination. A destination other than the last one seen makes video
    // wait for a keyframe and, when it has a peer, asks for one.
    std::optional<AuthenticatedGameStreamPeerSnapshot> authenticated_video_destination();
    bool authenticated_video_destination_still_matches(const AuthenticatedGameStreamPeerSnapshot& destination);

private:
    std::optional<AuthenticatedGameStreamPeerSnapshot> audio_destination() const;

    StreamOutputConfig config_;
    std::optional<AesGcm> video_cipher_;
    std::optional<AesGcm> audio_cipher_;
    std::shared_ptr<MediaDatagramSocket> video_socket_;
    std::shared_ptr<MediaDatagramSocket> audio_socket_;
    std::shared_ptr<const AuthenticatedPeerSource> video_cell_;
    std::shared_ptr<const AuthenticatedPeerSource> audio_cell_;
    std::optional<AuthenticatedGameStreamPeerSnapshot> cached_video_destination_;
    bool awaiting_keyframe_ = false;
    bool keyframe_needed_ = false;
    std::uint16_t audio_sequence_ = 0;
    VideoPacketiser packetiser_;
};

}  // namespace lumaris::service
