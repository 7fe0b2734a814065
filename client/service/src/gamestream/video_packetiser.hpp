#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gamestream/media_datagram.hpp"
#include "gamestream/reed_solomon.hpp"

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

// The datagram payloads of one frame in sending order, with what their headers need.
// Raw payloads point into the frame the plan was made from, which must outlive the plan.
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
    std::vector<FecBlock> blocks_;
    std::vector<Packet> packets_;
};

// Parity shards for d data shards at `fec_percent`: at least one, and d + p stays within 256.
std::size_t parity_shard_count(std::size_t data_shards, std::uint8_t fec_percent);

// Cuts encoded frames into shards and adds Reed-Solomon parity. Keeps the encoder of the
// last (data, parity) shape, since building one costs far more than using it.
class VideoPacketiser {
public:
    static constexpr std::uint8_t kMaxFecPercent = 50;
    static constexpr std::size_t kMaxSingleBlockFrame = (ReedSolomonCode::kMaxShards - 1) * kShardPieceSize;
    static constexpr std::size_t kMaxRawPackets = 4096;
    static constexpr std::size_t kMaxRawFrame = kMaxRawPackets * kShardSize;
    static constexpr std::size_t kMinBlocks = 2;
    static constexpr std::size_t kMaxBlocks = 17;

    // `fec_percent` is clamped to 50.
    explicit VideoPacketiser(std::uint8_t fec_percent);

    std::uint8_t fec_percent() const { return fec_percent_; }

    // One block for the whole frame; nothing when the frame is too large for one block.
    std::expected<std::optional<FecBlock>, std::string> build_fec_shards(std::span<const std::uint8_t> frame);
    // 2 to 17 blocks of equal chunks; nothing when the frame fits none of those layouts.
    std::expected<std::optional<std::vector<FecBlock>>, std::string> build_fec_block_layout(
        std::span<const std::uint8_t> frame);

    // Single block when parity is on and the frame fits one, else multi-block when the viewer
    // takes it and a layout exists, else raw slices (at most 4096).
    std::expected<VideoFramePlan, std::string> plan_frame(std::span<const std::uint8_t> frame, bool fec_enabled,
                                                          bool multi_block_fec);

private:
    std::uint8_t fec_percent_;
    std::optional<ReedSolomonCode> encoder_;
};

}  // namespace lumaris::service
