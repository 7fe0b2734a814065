#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gamestream/media_datagram.hpp"
#include "gamestream/reed_solomon_cache.hpp"

namespace lumaris::service {

enum class VideoLayout { SingleBlock, MultiBlock, Raw };

// One Reed-Solomon block: its data shards, then its parity shards, each kShardSize bytes, back to back.
struct FecBlock {
    std::size_t data_shards = 0;
    std::size_t parity_shards = 0;
    std::vector<std::uint8_t> shards;

    std::size_t shard_count() const { return data_shards + parity_shards; }
    std::span<const std::uint8_t> shard(std::size_t index) const {
        return std::span(shards).subspan(index * kShardSize, kShardSize);
    }
};

// The datagram payloads of one frame in sending order, with what their headers need. Payloads
// point into the frame the plan was made from (raw) or into the packetiser's shard buffers
// (parity), so a plan is valid while its frame lives and until its packetiser plans another.
class VideoFramePlan {
public:
    VideoFramePlan(VideoFramePlan&&) = default;
    VideoFramePlan& operator=(VideoFramePlan&&) = default;

    VideoLayout layout() const { return layout_; }
    std::size_t packet_count() const { return packets_.size(); }
    std::span<const std::uint8_t> payload(std::size_t packet) const { return packets_[packet].payload; }
    // The first and last flags refer to the whole frame, across blocks.
    VideoPacketHeader header(std::size_t packet, std::uint32_t frame_index, std::uint32_t timestamp,
                             bool keyframe) const;

private:
    friend class VideoPacketiser;
    struct Packet {
        std::uint16_t shard_field;
        std::uint8_t data_shards;
        std::uint8_t parity_shards;
        std::span<const std::uint8_t> payload;
    };
    explicit VideoFramePlan(VideoLayout layout) : layout_(layout) {}

    VideoLayout layout_;
    std::vector<Packet> packets_;
};

// Parity shards for d data shards at `fec_percent`: at least one, and d + p stays within 256.
std::size_t parity_shard_count(std::size_t data_shards, std::uint8_t fec_percent);

// Cuts encoded frames into shards and adds Reed-Solomon parity. The codes come from a cache shared
// with other users, and the shard buffers of one frame serve the next, so a frame costs neither a
// code nor an allocation once the shapes and sizes it needs have been seen.
class VideoPacketiser {
public:
    static constexpr std::uint8_t kMaxFecPercent = 50;
    static constexpr std::size_t kMaxSingleBlockFrame = (ReedSolomonCode::kMaxShards - 1) * kShardPieceSize;
    static constexpr std::size_t kMaxRawPackets = 4096;
    static constexpr std::size_t kMaxRawFrame = kMaxRawPackets * kShardSize;
    static constexpr std::size_t kMinBlocks = 2;
    static constexpr std::size_t kMaxBlocks = 17;

    // `fec_percent` is clamped to 50.
    explicit VideoPacketiser(std::uint8_t fec_percent,
                             std::shared_ptr<ReedSolomonCodeCache> codes = ReedSolomonCodeCache::shared());

    std::uint8_t fec_percent() const { return fec_percent_; }

    // Single block when parity is on and the frame fits one, else multi-block when the viewer
    // takes it and a layout exists, else raw slices (at most 4096).
    std::expected<VideoFramePlan, std::string> plan_frame(std::span<const std::uint8_t> frame, bool fec_enabled,
                                                          bool multi_block_fec);

private:
    // One block for the whole frame, in `block`; false when the frame is too large for one block.
    std::expected<bool, std::string> build_fec_shards(std::span<const std::uint8_t> frame, FecBlock& block);
    // 2 to 17 blocks of equal chunks, in `blocks_`; their number, or nothing when the frame fits
    // none of those layouts.
    std::expected<std::optional<std::size_t>, std::string> build_fec_block_layout(std::span<const std::uint8_t> frame);

    std::uint8_t fec_percent_;
    std::shared_ptr<ReedSolomonCodeCache> codes_;
    std::vector<FecBlock> blocks_;  // the shards of the last frame planned with parity
};

}  // namespace lumaris::service
