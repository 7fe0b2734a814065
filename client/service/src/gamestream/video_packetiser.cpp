/*
 * Turns one encoded frame into an ordered list of datagram payloads. plan_frame tries a single
 * Reed-Solomon block, then several blocks, then plain slices of the frame; a coding error ends the
 * call instead of falling through to the next layout. Both parity layouts go through
 * build_fec_shards, which writes length-prefixed pieces and their parity into the reused buffers
 * of blocks_, while raw slices point straight into the frame. header then derives a packet's
 * fields from its place in the finished plan.
 */
#include "gamestream/video_packetiser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "native_log.hpp"

namespace lumaris::service {

namespace {

constexpr char kPacketiserLogTarget[] = "lumaris_service::gamestream";
constexpr std::size_t kBlockShardBits = 9;  // a multi-block shard field is index + 512 × block

// Rounds up: 250 over 100 gives 3, and an a of 0 gives 0. b must not be 0.
std::size_t ceil_div(std::size_t a, std::size_t b) {
    return (a + b - 1) / b;
}

// Pieces of a data shard are prefixed with their length, u16 little-endian.
void put_piece(std::uint8_t* shard, std::span<const std::uint8_t> piece) {
    // A 300-byte piece stores 44, then 1, since 300 = 44 + 1 × 256. The shard needs room for these
    // two bytes ahead of the piece.
    shard[0] = static_cast<std::uint8_t>(piece.size());
    shard[1] = static_cast<std::uint8_t>(piece.size() >> 8);
    std::copy(piece.begin(), piece.end(), shard + 2);
}

}  // namespace

// data_shards must not exceed kMaxShards, or the unsigned subtraction wraps. Ten data shards at
// 25% want 2.5, rounded up to 3; 0% still asks for one; 240 at 50% want 120 but get the 16 left of
// 256.
std::size_t parity_shard_count(std::size_t data_shards, std::uint8_t fec_percent) {
    const std::size_t wanted = std::max<std::size_t>(1, ceil_div(data_shards * fec_percent, 100));
    return std::min(ReedSolomonCode::kMaxShards - data_shards, wanted);
}

// packet must be below packet_count(). A frame of one packet carries both the first and the last
// flag.
VideoPacketHeader VideoFramePlan::header(std::size_t packet, std::uint32_t frame_index, std::uint32_t timestamp,
                                         bool keyframe) const {
    const Packet& p = packets_[packet];
    std::uint8_t flags = video_flags::kAlwaysSet;
    if (packet == 0) flags |= video_flags::kFirst;
    if (packet + 1 == packets_.size()) flags |= video_flags::kLast;
    if (layout_ == VideoLayout::MultiBlock) flags |= video_flags::kMultiBlock;
    return {.flags = flags,
            .frame_type = keyframe ? kKeyframeType : kOtherFrameType,
            .shard_field = p.shard_field,
            .frame_index = frame_index,
            .timestamp = timestamp,
            .packet_count = static_cast<std::uint16_t>(packets_.size()),
            .data_shards = p.data_shards,
            .parity_shards = p.parity_shards};
}

VideoPacketiser::VideoPacketiser(std::uint8_t fec_percent, std::shared_ptr<ReedSolomonCodeCache> codes)
    : fec_percent_(std::min(fec_percent, kMaxFecPercent)), codes_(std::move(codes)) {}

std::expected<bool, std::string> VideoPacketiser::build_fec_shards(std::span<const std::uint8_t> frame,
                                                                   FecBlock& block) {
    // The limit is one piece short of a full block, which leaves room for a parity shard and lets
    // the data count fit the header's single byte.
    if (frame.size() > kMaxSingleBlockFrame) {
        log::debug(kPacketiserLogTarget,
                   "Video frame of {} bytes needs {} data shards, beyond the {}-shard Reed-Solomon block; sending "
                   "without FEC",
                   frame.size(), ceil_div(frame.size(), kShardPieceSize), ReedSolomonCode::kMaxShards);
        return false;
    }
    block.data_shards = ceil_div(frame.size(), kShardPieceSize);
    block.parity_shards = parity_shard_count(block.data_shards, fec_percent_);
    // The buffer keeps the previous frame's bytes: every data shard is written to its end, and
    // the encoder writes every parity byte.
    block.shards.resize(block.shard_count() * kShardSize);
    // These point into block.shards, so they are filled after the resize, which may move the
    // storage. Only the leading data_shards and parity_shards entries are set and passed on.
    std::array<const std::uint8_t*, ReedSolomonCode::kMaxShards> data{};
    std::array<std::uint8_t*, ReedSolomonCode::kMaxShards> parity{};
    for (std::size_t i = 0; i < block.shard_count(); ++i) {
        std::uint8_t* shard = &block.shards[i * kShardSize];
        if (i >= block.data_shards) {
            parity[i - block.data_shards] = shard;
            continue;
        }
        const auto piece =
            frame.subspan(i * kShardPieceSize).first(std::min(kShardPieceSize, frame.size() - i * kShardPieceSize));
        put_piece(shard, piece);
        // Parity is computed over the whole shard, padding included; the length prefix is what
        // separates the piece from the padding.
        std::fill(shard + 2 + piece.size(), shard + kShardSize, std::uint8_t{0});
        data[i] = shard;
    }

    const auto code = codes_->code(block.data_shards, block.parity_shards);
    if (!code) {
        return std::unexpected(fmt::format("Failed to build Reed-Solomon encoder for {}+{} shards: {}",
                                           block.data_shards, block.parity_shards, code.error()));
    }
    if (auto encoded = (*code)->encode(std::span(data).first(block.data_shards),
                                       std::span(parity).first(block.parity_shards), kShardSize);
        !encoded) {
        return std::unexpected(fmt::format("Reed-Solomon encode failed: {}", encoded.error()));
    }
    return true;
}

// Finds how many data shards fill a block together with their parity, takes the fewest blocks of
// that capacity, then evens out the chunks. At 20%, a frame of 500 pieces gets n = 213 (with 43
// parity, 256 in all), so three blocks, each with about 166.7 pieces: 167 data and 34 parity
// shards.
std::expected<std::optional<std::size_t>, std::string> VideoPacketiser::build_fec_block_layout(
    std::span<const std::uint8_t> frame) {
    // 0% is sized as 1%, because parity_shard_count gives even such a block a parity shard.
    const std::size_t m = std::max<std::size_t>(fec_percent_, 1);
    std::size_t n = 25600 / (m + 100);
    while (n + ceil_div(n * m, 100) > ReedSolomonCode::kMaxShards) --n;
    if (n < 2) n = 1;
    const std::size_t capacity = n * kShardPieceSize;
    const std::size_t block_count = ceil_div(frame.size(), capacity);
    if (block_count < kMinBlocks || block_count > kMaxBlocks) return std::nullopt;

    // The frame is at most block_count × capacity bytes, so a chunk stays within capacity; the
    // last one takes what remains.
    const std::size_t chunk = ceil_div(frame.size(), block_count);
    // The vector only grows, which keeps the buffers of later blocks through smaller frames. The
    // returned count, not blocks_.size(), tells how many blocks belong to this frame.
    if (blocks_.size() < block_count) blocks_.resize(block_count);
    for (std::size_t b = 0, offset = 0; offset < frame.size(); ++b, offset += chunk) {
        auto built = build_fec_shards(frame.subspan(offset, std::min(chunk, frame.size() - offset)), blocks_[b]);
        if (!built) return std::unexpected(std::move(built.error()));
        if (!*built) return std::nullopt;
    }
    return block_count;
}

std::expected<VideoFramePlan, std::string> VideoPacketiser::plan_frame(std::span<const std::uint8_t> frame,
                                                                       bool fec_enabled, bool multi_block_fec) {
    if (fec_enabled) {
        if (blocks_.empty()) blocks_.resize(1);
        auto single = build_fec_shards(frame, blocks_.front());
        if (!single) return std::unexpected(std::move(single.error()));
        if (*single) {
            VideoFramePlan plan(VideoLayout::SingleBlock);
            const FecBlock& block = blocks_.front();
            for (std::size_t i = 0; i < block.shard_count(); ++i) {
                // The parity count stays 0 in this layout; only multi-block packets carry theirs.
                plan.packets_.push_back(
                    {static_cast<std::uint16_t>(i), static_cast<std::uint8_t>(block.data_shards), 0, block.shard(i)});
            }
            return plan;
        }
    }
    if (fec_enabled && multi_block_fec) {
        auto blocks = build_fec_block_layout(frame);
        if (!blocks) return std::unexpected(std::move(blocks.error()));
        if (*blocks) {
            VideoFramePlan plan(VideoLayout::MultiBlock);
            for (std::size_t b = 0; b < **blocks; ++b) {
                const FecBlock& block = blocks_[b];
                for (std::size_t i = 0; i < block.shard_count(); ++i) {
                    // Shard 5 of block 3 becomes 5 + 3 × 512 = 1541. Shard indexes stay below 256
                    // and never reach the block bits.
                    plan.packets_.push_back({static_cast<std::uint16_t>(i + (b << kBlockShardBits)),
                                             static_cast<std::uint8_t>(block.data_shards),
                                             static_cast<std::uint8_t>(block.parity_shards), block.shard(i)});
                }
            }
            return plan;
        }
    }
    const std::size_t packets = ceil_div(frame.size(), kShardSize);
    // This limit binds raw slices only. An empty frame that gets here passes and yields a plan
    // without packets.
    if (frame.size() > kMaxRawFrame) {
        return std::unexpected(
            fmt::format("Video frame requires too many packets: {} (maximum {})", packets, kMaxRawPackets));
    }
    VideoFramePlan plan(VideoLayout::Raw);
    for (std::size_t i = 0; i < packets; ++i) {
        const std::size_t offset = i * kShardSize;
        plan.packets_.push_back(
            {static_cast<std::uint16_t>(i), 0, 0, frame.subspan(offset, std::min(kShardSize, frame.size() - offset))});
    }
    return plan;
}

}  // namespace lumaris::service
