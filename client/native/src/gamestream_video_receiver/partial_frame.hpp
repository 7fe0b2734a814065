#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "clock.hpp"
#include "gamestream/media_datagram.hpp"
#include "gamestream/reed_solomon_cache.hpp"

namespace lumaris::native {

inline constexpr std::size_t kMaxAccessUnitBytes = 16u << 20;

// One parity block of a frame; a block without parity shards is called raw.
struct FrameBlock {
    std::uint16_t data_shards = 0;
    std::uint16_t parity_shards = 0;
    std::size_t shard_length = 0;  // of its first shard; every shard of a parity block has it
    std::map<std::uint16_t, std::vector<std::uint8_t>> shards;  // by position, as decrypted
};

struct AssembledAccessUnit {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t length = 0;
    std::size_t repaired_blocks = 0;
};

// The shards of one frame collected so far, checked against each other as they come.
class PartialFrame {
public:
    enum class Placement { Stored, Repeat, Rejected };

    PartialFrame(const service::VideoPacketHeader& first, std::chrono::steady_clock::time_point now);

    // Stores one decrypted shard, or rejects the frame when the shard contradicts it.
    Placement place(const service::VideoPacketHeader& header, std::vector<std::uint8_t> plaintext);
    // Every announced shard belongs to a registered block, blocks 0..n-1 are all there, and
    // each holds at least its data-shard count of shards.
    bool complete() const;
    // The bytes that assembly adds to what the frame holds.
    std::size_t assembly_extra() const;
    // The access unit: raw shards joined, parity blocks repaired where data shards are
    // missing and their length-prefixed pieces joined. Fails on an inconsistent frame, an
    // empty result, or as soon as `stop` is set.
    std::optional<AssembledAccessUnit> assemble(const std::atomic<bool>& stop, service::ReedSolomonCodeCache& codes);

    std::uint32_t frame_index() const { return frame_index_; }
    std::uint32_t timestamp() const { return timestamp_; }
    std::uint16_t packet_count() const { return packet_count_; }
    bool keyframe() const { return keyframe_; }
    std::size_t shards_stored() const { return shards_stored_; }
    std::size_t bytes_stored() const { return bytes_stored_; }
    std::chrono::steady_clock::time_point first_shard_at() const { return first_shard_at_; }

private:
    std::uint32_t frame_index_;
    std::uint32_t timestamp_;
    std::uint16_t packet_count_;
    std::uint16_t parity_field_;  // single-block frames: data shards, 0 for none
    bool keyframe_;
    bool multi_block_;
    std::map<std::uint16_t, FrameBlock> blocks_;
    std::size_t registered_shards_ = 0;
    std::size_t shards_stored_ = 0;
    std::size_t bytes_stored_ = 0;
    std::chrono::steady_clock::time_point first_shard_at_;
};

}  // namespace lumaris::native
