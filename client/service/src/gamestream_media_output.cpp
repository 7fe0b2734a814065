/*
 * Sends captured video and audio to a viewer through two separate stream outputs. create() checks
 * the configuration, equips both outputs and prepares the Opus stage; after that publish() routes
 * each capture event to the video or the audio path. Each path has its own lock, which keeps its
 * counter or encoder state and its sends in order without one stream holding up the other. When
 * the video output wants a keyframe, the request goes to a recovery requester that must be
 * attached separately after creation.
 */
#include "gamestream_media_output.hpp"

#include <limits>
#include <variant>

#include "native_log.hpp"

namespace lumaris::service {

namespace asio = boost::asio;

namespace {

constexpr char kLogTarget[] = "lumaris_service::gamestream";
using MediaErrorKind = PortableGameStreamMediaError::Kind;

// Each output holds both ciphers, sockets and cells, so either may serve either stream.
void install(StreamOutput& output, const StreamOutputConfig& config,
             const std::shared_ptr<MediaDatagramSocket>& video_socket,
             const std::shared_ptr<MediaDatagramSocket>& audio_socket,
             const std::shared_ptr<const AuthenticatedPeerSource>& video_cell,
             const std::shared_ptr<const AuthenticatedPeerSource>& audio_cell) {
    output.install_video_cipher(AesGcm(config.video_key.span()));
    output.install_audio_cipher(AesGcm(config.audio_key.span()));
    output.install_video_socket(video_socket);
    output.install_audio_socket(audio_socket);
    output.install_video_cell(video_cell);
    output.install_audio_cell(audio_cell);
    // A decoder cannot start from a frame that depends on earlier ones, so a new output begins by
    // waiting for a keyframe.
    output.set_awaiting_keyframe();
}

}  // namespace

std::expected<std::shared_ptr<PortableGameStreamMediaOutput>, PortableGameStreamMediaError>
PortableGameStreamMediaOutput::create(StreamOutputConfig config, std::shared_ptr<MediaDatagramSocket> video_socket,
                                      std::shared_ptr<MediaDatagramSocket> audio_socket,
                                      std::shared_ptr<const AuthenticatedPeerSource> video_cell,
                                      std::shared_ptr<const AuthenticatedPeerSource> audio_cell) {
    if (config.transport_mode != 1)
        return std::unexpected(PortableGameStreamMediaError::of(MediaErrorKind::RequiresGameStreamMode));
    StreamOutput video(config);
    // AES-GCM must not use a nonce twice under one key. Distinct keys keep the nonces of the two
    // streams apart, so equal ones are refused before a cipher is installed.
    if (config.video_key == config.audio_key) {
        return std::unexpected(
            PortableGameStreamMediaError::output_failed("Video and audio encryption keys must be distinct"));
    }
    install(video, config, video_socket, audio_socket, video_cell, audio_cell);
    StreamOutput audio(config);
    install(audio, config, video_socket, audio_socket, video_cell, audio_cell);

    // Created last; if it fails, the two outputs are simply destroyed on return.
    auto stage = GameStreamOpusStage::create();
    if (!stage) return std::unexpected(PortableGameStreamMediaError::audio(std::move(stage.error())));
    return std::shared_ptr<PortableGameStreamMediaOutput>(new PortableGameStreamMediaOutput(
        VideoOutput{.output = std::move(video)}, AudioOutput{.output = std::move(audio), .stage = std::move(*stage)}));
}

PortableGameStreamMediaOutput::PortableGameStreamMediaOutput(VideoOutput video, AudioOutput audio)
    : video_(std::move(video)), audio_(std::move(audio)) {}

bool PortableGameStreamMediaOutput::attach_recovery_requester(
    std::weak_ptr<PortableGameStreamRecoveryRequester> requester) {
    std::lock_guard lock(requester_mutex_);
    // Attaching works once. The slot stays filled even after the requester has expired, so a later
    // call still returns false.
    if (requester_) return false;
    requester_ = std::move(requester);
    return true;
}

asio::awaitable<void> PortableGameStreamMediaOutput::publish(GameStreamCaptureEvent event) {
    // Each branch moves the frame into a coroutine parameter, so the coroutine owns it. Neither
    // starts running until it is awaited below.
    auto publication = std::holds_alternative<GameStreamVideoFrame>(event)
                           ? publish_video(std::get<GameStreamVideoFrame>(std::move(event)))
                           : publish_audio(std::get<GameStreamAudioFrame>(std::move(event)));
    const auto published = co_await std::move(publication);
    // A failure ends here in the log; the caller gets no result, and the next event is handled as
    // usual.
    if (!published)
        log::warn(kLogTarget, "Portable GameStream media publication failed: {}", published.error().message());
}

asio::awaitable<PortableGameStreamMediaOutput::Result> PortableGameStreamMediaOutput::publish_video(
    GameStreamVideoFrame frame) {
    // Validation takes the frame and hands it back on success, so later steps must use valid and
    // not the moved-from frame.
    auto valid = GameStreamVideoFrame::validate(std::move(frame));
    if (!valid) co_return std::unexpected(PortableGameStreamMediaError::backend(std::move(valid.error())));
    const auto size = valid->data.size();
    if (size < 1 || size > kMaxAccessUnitBytes) {
        co_return std::unexpected(PortableGameStreamMediaError::invalid_access_unit_size(size));
    }

    Result sent;
    bool keyframe_needed = false;
    {
        const auto video_lock = co_await video_lock_.lock();
        // Index 4294967295 is still allowed. Beyond it the frame is refused, because the index
        // would no longer fit in 32 bits and could repeat.
        if (video_.frame_counter > std::numeric_limits<std::uint32_t>::max()) {
            co_return std::unexpected(PortableGameStreamMediaError::of(MediaErrorKind::VideoFrameIndexExhausted));
        }
        const auto data = valid->data.span();
        // The counter moves on before the send, so a failed frame still uses up its index: if
        // frame 7 fails, the next one is 8.
        StreamVideoFrame numbered{.data = std::vector<std::uint8_t>(data.begin(), data.end()),
                                  .timestamp_us = valid->timestamp_us,
                                  .frame_index = video_.frame_counter++,
                                  .is_keyframe = valid->is_keyframe};
        if (auto output = co_await video_.output.send_video_gamestream(std::move(numbered)); !output) {
            sent = std::unexpected(PortableGameStreamMediaError::output_failed(std::move(output.error())));
        }
        // Read under the lock and also after a failed send, so that a send error does not suppress
        // the recovery request.
        keyframe_needed = video_.output.take_keyframe_needed();
    }
    // Outside the video lock: the request may wait for the capture runtime's control lock.
    Result recovery;
    if (keyframe_needed) recovery = co_await forward_recovery();
    // A send failure takes precedence; a recovery failure is reported only when the send
    // succeeded.
    co_return !sent ? sent : recovery;
}

asio::awaitable<PortableGameStreamMediaOutput::Result> PortableGameStreamMediaOutput::forward_recovery() {
    std::shared_ptr<PortableGameStreamRecoveryRequester> requester;
    {
        // Held just long enough to obtain a strong reference. A std::mutex must not stay locked
        // across co_await, since the coroutine may resume on another thread.
        std::lock_guard lock(requester_mutex_);
        if (requester_) requester = requester_->lock();
    }
    // Covers both a requester that was never attached and one that has since been destroyed.
    if (!requester)
        co_return std::unexpected(PortableGameStreamMediaError::of(MediaErrorKind::RecoveryRequesterNotAttached));
    if (auto requested = co_await requester->request_recovery(); !requested) {
        co_return std::unexpected(PortableGameStreamMediaError::recovery_request_failed(requested.error().message()));
    }
    co_return Result{};
}

asio::awaitable<PortableGameStreamMediaOutput::Result> PortableGameStreamMediaOutput::publish_audio(
    GameStreamAudioFrame frame) {
    const auto samples = frame.samples.size();
    if (samples > kMaxPcmSamples) {
        const auto audio_lock = co_await audio_lock_.lock();
        // The oversized block is dropped, which leaves a gap in the audio, so the stage is reset
        // under its lock instead of carrying on from the earlier block.
        audio_.stage.reset();
        co_return std::unexpected(PortableGameStreamMediaError::pcm_callback_too_large(samples, kMaxPcmSamples));
    }
    // Held from encoding through the last send, so packets from two blocks cannot interleave.
    const auto audio_lock = co_await audio_lock_.lock();
    auto packets = audio_.stage.encode_block(frame.samples, frame.timestamp_us, frame.sample_rate, frame.channels);
    if (!packets) co_return std::unexpected(PortableGameStreamMediaError::audio(std::move(packets.error())));
    for (auto& packet : *packets) {
        if (auto sent = co_await audio_.output.send_audio_gamestream(std::move(packet)); !sent) {
            // The first failed send ends the block, and its remaining packets are dropped.
            co_return std::unexpected(PortableGameStreamMediaError::output_failed(std::move(sent.error())));
        }
    }
    co_return Result{};
}

}  // namespace lumaris::service
