/*
 * Collects the decrypted shards of one video frame and joins them into one contiguous access unit.
 * `place` sorts each shard into its block and refuses it when it disagrees with the frame's first
 * header or with what is already held. `complete` tells when the blocks hold enough shards, and
 * `assemble` then rebuilds missing data shards from parity and copies the pieces out in block
 * order. `assemble` does not look for absent raw shards or gaps in the block numbers, so it relies
 * on `complete` having returned true.
 */
#include "gamestream_video_receiver/partial_frame.hpp"

#include <algorithm>
#include <cstring>

namespace lumaris::native {

namespace {

using service::VideoPacketHeader;

constexpr std::size_t kMaxBlockShards = service::ReedSolomonCode::kMaxShards;
constexpr std::size_t kPieceLengthBytes = 2;

// Where a shard belongs according to its own header, worked out before the block map is touched.
// Single-block frames leave `block` at 0.
struct ShardPlace {
    std::uint16_t block = 0;
    std::uint16_t position = 0;
    std::uint16_t data_shards = 0;
    std::uint16_t parity_shards = 0;
};

bool is_keyframe(const VideoPacketHeader& header) {
    return header.frame_type == service::kKeyframeType;
}
bool is_multi_block(const VideoPacketHeader& header) {
    return (header.flags & service::video_flags::kMultiBlock) != 0;
}

// A single-block parity field at or above the packet count means "no parity".
std::uint16_t single_block_parity_field(const VideoPacketHeader& header) {
    // The two fields act as one number with the low byte first: 10 and 0 give 10, 44 and 1 give
    // 300. A frame of 12 packets with field 10 has 10 data and 2 parity shards.
    const auto field = static_cast<std::uint16_t>(header.data_shards | header.parity_shards << 8);
    return field < header.packet_count ? field : 0;
}

// Reads the little-endian length prefix, so the bytes 0x10 0x01 give 272. The shard must hold at
// least two bytes, which `place` ensures for parity blocks.
std::size_t piece_length(const std::uint8_t* shard) {
    return shard[0] | std::size_t{shard[1]} << 8;
}

}  // namespace

PartialFrame::PartialFrame(const VideoPacketHeader& first, std::chrono::steady_clock::time_point now)
    : frame_index_(first.frame_index),
      timestamp_(first.timestamp),
      packet_count_(first.packet_count),
      parity_field_(single_block_parity_field(first)),
      keyframe_(is_keyframe(first)),
      multi_block_(is_multi_block(first)),
      first_shard_at_(now) {}

PartialFrame::Placement PartialFrame::place(const VideoPacketHeader& header, std::vector<std::uint8_t> plaintext) {
    // Every rejection below happens before anything is stored or counted, so a refused shard
    // leaves the frame as it was.
    if (header.packet_count != packet_count_ || header.timestamp != timestamp_ || is_keyframe(header) != keyframe_ ||
        is_multi_block(header) != multi_block_) {
        return Placement::Rejected;
    }
    ShardPlace at;
    if (multi_block_) {
        // The low nine bits are the position and the bits above them the block number: 1027 is
        // block 2, position 3.
        at = {.block = static_cast<std::uint16_t>(header.shard_field >> 9),
              .position = static_cast<std::uint16_t>(header.shard_field & 0x1ff),
              .data_shards = header.data_shards,
              .parity_shards = header.parity_shards};
        const std::size_t total = std::size_t{at.data_shards} + at.parity_shards;
        // The minimum size matters later: `assemble` subtracts the prefix length from the shard
        // length, which would wrap around for a shorter shard.
        if (at.data_shards == 0 || at.parity_shards == 0 || at.position >= total || total > kMaxBlockShards ||
            plaintext.size() < kPieceLengthBytes) {
            return Placement::Rejected;
        }
    } else {
        const std::uint16_t field = single_block_parity_field(header);
        if (field != parity_field_ || header.shard_field >= packet_count_) return Placement::Rejected;
        at = {.position = header.shard_field,
              .data_shards = field != 0 ? field : packet_count_,
              .parity_shards = static_cast<std::uint16_t>(field != 0 ? packet_count_ - field : 0)};
        // The shard limit binds only frames with parity. A raw frame may have more packets,
        // because it never reaches the Reed-Solomon code.
        if (at.parity_shards != 0 && (packet_count_ > kMaxBlockShards || plaintext.size() < kPieceLengthBytes)) {
            return Placement::Rejected;
        }
    }

    auto block = blocks_.find(at.block);
    if (block != blocks_.end()) {
        const FrameBlock& known = block->second;
        // Raw shards may differ in length, but the shards of a parity block must match for
        // reconstruction to work across them.
        if (known.data_shards != at.data_shards || known.parity_shards != at.parity_shards ||
            (known.parity_shards != 0 && known.shard_length != plaintext.size())) {
            return Placement::Rejected;
        }
    } else {
        const std::size_t shards = std::size_t{at.data_shards} + at.parity_shards;
        // Blocks may not claim more shards than the frame announced: with 20 packets and a block
        // of 10 registered, a second block of 11 is refused.
        if (registered_shards_ + shards > packet_count_) return Placement::Rejected;
        block = blocks_
                    .emplace(at.block, FrameBlock{.data_shards = at.data_shards,
                                                  .parity_shards = at.parity_shards,
                                                  .shard_length = plaintext.size()})
                    .first;
        registered_shards_ += shards;
    }

    auto& stored = block->second.shards;
    // An identical copy is harmless and is not counted again; different bytes for the same
    // position contradict the frame.
    if (const auto existing = stored.find(at.position); existing != stored.end()) {
        return existing->second == plaintext ? Placement::Repeat : Placement::Rejected;
    }
    bytes_stored_ += plaintext.size();
    ++shards_stored_;
    stored.emplace(at.position, std::move(plaintext));
    return Placement::Stored;
}

// The map is sorted by block number, so counting up from 0 exposes a gap. Any mix of shards will
// do: a block of 10 data and 2 parity shards is ready once 10 of the 12 are there.
bool PartialFrame::complete() const {
    if (registered_shards_ != packet_count_) return false;
    std::uint16_t expected_block = 0;
    for (const auto& [number, block] : blocks_) {
        if (number != expected_block++ || block.shards.size() < block.data_shards) return false;
    }
    return true;
}

// Counts the output buffer plus, for parity blocks, one buffer per missing data shard. With 10
// data shards of 1000 bytes and 8 of them present, that is (10 + 2) * 1000 = 12000.
std::size_t PartialFrame::assembly_extra() const {
    std::size_t extra = 0;
    for (const auto& [number, block] : blocks_) {
        if (block.parity_shards == 0) {
            for (const auto& [position, shard] : block.shards) extra += shard.size();
            continue;
        }
        const auto present_data = static_cast<std::size_t>(
            std::ranges::count_if(block.shards, [&](const auto& entry) { return entry.first < block.data_shards; }));
        extra += (block.data_shards + (block.data_shards - present_data)) * block.shard_length;
    }
    return extra;
}

std::optional<AssembledAccessUnit> PartialFrame::assemble(const std::atomic<bool>& stop,
                                                          service::ReedSolomonCodeCache& codes) {
    // An upper bound for the output, since length prefixes and padding are still counted. `append`
    // has no bounds check and depends on it.
    std::size_t estimate = 0;
    for (const auto& [number, block] : blocks_) {
        if (block.parity_shards == 0) {
            for (const auto& [position, shard] : block.shards) estimate += shard.size();
        } else {
            estimate += block.data_shards * block.shard_length;
        }
        if (estimate > kMaxAccessUnitBytes) return std::nullopt;
    }
    if (estimate == 0) return std::nullopt;

    AssembledAccessUnit unit{.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(estimate)};
    const auto append = [&](const std::uint8_t* bytes, std::size_t length) {
        if (length != 0) std::memcpy(unit.bytes.get() + unit.length, bytes, length);
        unit.length += length;
    };

    for (auto& [number, block] : blocks_) {
        if (stop.load(std::memory_order_relaxed)) return std::nullopt;
        if (block.parity_shards == 0) {
            for (const auto& [position, shard] : block.shards) append(shard.data(), shard.size());
            continue;
        }
        const std::size_t total = std::size_t{block.data_shards} + block.parity_shards;
        std::vector<std::uint8_t*> shards(total, nullptr);
        std::unique_ptr<bool[]> present(new bool[total]());
        // A plain array, because `std::vector<bool>` packs its bits and could not back the span of
        // bool passed below.
        for (auto& [position, shard] : block.shards) {
            shards[position] = shard.data();
            present[position] = true;
        }
        // Growing the outer vector moves the inner ones without moving their heap buffers, so
        // pointers already put in `shards` stay valid.
        std::vector<std::vector<std::uint8_t>> rebuilt;  // the missing data shards
        for (std::size_t i = 0; i < block.data_shards; ++i) {
            if (!present[i]) shards[i] = rebuilt.emplace_back(block.shard_length).data();
        }
        // With all data shards present, parity is ignored and no code is looked up.
        if (!rebuilt.empty()) {
            const auto code = codes.code(block.data_shards, block.parity_shards);
            if (!code ||
                !(*code)->reconstruct_data(shards, std::span<const bool>(present.get(), total), block.shard_length)) {
                return std::nullopt;
            }
            ++unit.repaired_blocks;
        }
        // Rebuilt shards carry a prefix too, so it is checked for both kinds. A 1000-byte shard
        // may hold a piece of at most 998 bytes; what follows the piece is padding and is dropped.
        for (std::size_t i = 0; i < block.data_shards; ++i) {
            const std::size_t length = piece_length(shards[i]);
            if (length > block.shard_length - kPieceLengthBytes) return std::nullopt;
            append(shards[i] + kPieceLengthBytes, length);
        }
    }
    // Reached when every piece had length 0, although the estimate was not 0.
    if (unit.length == 0) return std::nullopt;
    return unit;
}

}  // namespace lumaris::native
