/*
 * Sends encoded video frames as sealed datagrams to the currently authenticated viewer. Each frame
 * is planned into packets, and each packet is sealed, sent and followed by a pacing pause, during
 * which the destination may change. The destination is therefore read again along the way, and
 * those reads also update the keyframe state. After a change, or while no peer is known, other
 * frames are dropped until a keyframe has gone out completely to an unchanged destination.
 */
#include "gamestream/stream_output.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

#include "gamestream/authenticated_datagram_send.hpp"
#include "gamestream/video_pacing.hpp"
#include "native_log.hpp"

namespace lumaris::service {

namespace {

constexpr char kLogTarget[] = "lumaris_service::gamestream";

// A percentage above the packetiser's limit is lowered to it rather than refused.
StreamOutputConfig clamped(StreamOutputConfig config) {
    config.fec_percent = std::min(config.fec_percent, VideoPacketiser::kMaxFecPercent);
    return config;
}

// Answers an error text when the pause was cut short (the session is going away).
boost::asio::awaitable<std::optional<std::string>> pause(VideoPause kind) {
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    // Yielding queues the rest of the coroutine behind work already posted to the executor,
    // without a timed wait. A kind that is neither Yield nor Sleep returns without suspending.
    if (kind == VideoPause::Yield) {
        co_await boost::asio::post(executor, token);
    } else if (kind == VideoPause::Sleep) {
        boost::asio::steady_timer timer(executor, kVideoPacingSleep);
        if (const auto [error] = co_await timer.async_wait(token); error) co_return error.message();
    }
    co_return std::nullopt;
}

}  // namespace

StreamOutput::StreamOutput(StreamOutputConfig config)
    : config_(clamped(std::move(config))), packetiser_(config_.fec_percent) {
    if (config_.fec_enabled) {
        log::info(kLogTarget,
                  "GameStream video FEC active for this session: 100% data + {}% Reed-Solomon parity ({} payload "
                  "bytes per {}-byte shard)",
                  config_.fec_percent, kShardPieceSize, kShardSize);
    }
}

// More than a getter: it compares the current snapshot with the cached one and updates the
// keyframe flags. Losing the snapshot clears the cache, so a destination that comes back counts as
// new, even if it is the same one. A new destination with a peer also requests a keyframe.
std::optional<AuthenticatedGameStreamPeerSnapshot> StreamOutput::authenticated_video_destination() {
    auto current = video_cell_ ? video_cell_->snapshot() : std::nullopt;
    if (!current) {
        cached_video_destination_.reset();
        awaiting_keyframe_ = true;
        return std::nullopt;
    }
    if (!cached_video_destination_ || !same_destination(*cached_video_destination_, *current)) {
        cached_video_destination_ = current;
        awaiting_keyframe_ = true;
        if (current->peer) keyframe_needed_ = true;
    }
    // Covers an unchanged destination that has no peer, which the comparison above does not catch.
    if (!current->peer) awaiting_keyframe_ = true;
    return current;
}

bool StreamOutput::authenticated_video_destination_still_matches(
    const AuthenticatedGameStreamPeerSnapshot& destination) {
    const auto current = authenticated_video_destination();
    return current && current->peer && same_destination(*current, destination);
}

boost::asio::awaitable<StreamOutput::SendResult> StreamOutput::send_video_gamestream(StreamVideoFrame frame) {
    if (frame.data.empty()) co_return std::unexpected(std::string("Cannot send an empty video frame"));
    // The index fills 32 bits of the header and of the nonce. Cut down, 2^32 would become 0 and
    // could repeat frame 0's nonces under the same key.
    if (frame.frame_index > std::numeric_limits<std::uint32_t>::max()) {
        co_return std::unexpected(std::string("Video frame index exhausted; re-key"));
    }
    if (!video_socket_) co_return std::unexpected(std::string("Video socket not initialized"));
    if (!video_cipher_) co_return std::unexpected(std::string("Video cipher not initialized"));

    const auto destination = authenticated_video_destination();
    // Having no viewer yet is not an error: the frame is dropped and the call succeeds.
    if (!destination || !destination->peer) co_return SendResult{};
    if (awaiting_keyframe_ && !frame.is_keyframe) {
        keyframe_needed_ = true;
        co_return SendResult{};
    }

    auto plan = packetiser_.plan_frame(frame.data, config_.fec_enabled, config_.multi_block_fec);
    if (!plan) co_return std::unexpected(std::move(plan.error()));

    // Copied so that the whole frame uses one socket, even if the member changes during a
    // suspension.
    const auto socket = video_socket_;
    const auto frame_index = static_cast<std::uint32_t>(frame.frame_index);
    const std::uint32_t timestamp = video_timestamp(frame.timestamp_us);
    // Capturing `destination` by reference is sound because it lives in this coroutine's frame,
    // which outlasts the sends. The check also records a change, so it can set the keyframe wait
    // in the middle of a frame.
    const std::function<bool()> still_current = [this, &destination] {
        const auto current = authenticated_video_destination();
        return current && same_destination(*current, *destination);
    };
    // One buffer serves all packets, as sealing replaces its contents.
    std::vector<std::uint8_t> datagram;
    datagram.reserve(kMaxVideoDatagram);
    for (std::size_t k = 0; k < plan->packet_count(); ++k) {
        const auto header = plan->header(k, frame_index, timestamp, frame.is_keyframe);
        if (auto sealed = seal_video_datagram(*video_cipher_, config_.iv.span(), header, plan->payload(k), datagram);
            !sealed) {
            co_return std::unexpected(sealed.error().message());
        }
        const auto sent = co_await send_to_authenticated_destination(*socket, datagram, *destination, still_current);
        if (!sent) co_return std::unexpected(sent.error());
        // The remaining packets are abandoned, yet the call reports success, since a moved viewer
        // is not a send failure.
        if (*sent == DatagramSendOutcome::DestinationChanged) co_return SendResult{};

        const auto kind =
            video_pause_after(plan->layout(), frame.is_keyframe, config_.pace_keyframes, plan->packet_count(), k + 1);
        if (auto interrupted = co_await pause(kind)) co_return std::unexpected(std::move(*interrupted));
    }
    // Checked again because the destination may have changed during the last pause. Clearing the
    // flag then would let frames through to a viewer that never got this keyframe.
    if (frame.is_keyframe && authenticated_video_destination_still_matches(*destination)) awaiting_keyframe_ = false;
    co_return SendResult{};
}

}  // namespace lumaris::service
