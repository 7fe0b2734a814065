/*
 * Sorts the shards of one frame into Reed-Solomon blocks and appends their pieces to a single
 * output. The first shard seen for a block fixes its data and parity counts and adds them to a
 * running total, and that total is how the frame's block structure is later judged known.
 * Completion then needs that structure plus enough shards in each block. Assembly does not repeat
 * those checks, so a caller has to ask isComplete first.
 */
#include "gamestream/gamestream_multi_block_frame.hpp"

#include <algorithm>

#include "gamestream/video_packet_header.hpp"

namespace lumaris::app {

GameStreamMultiBlockAdd GameStreamMultiBlockFrame::addShard(std::uint16_t parityInfo, std::uint32_t packetIndex,
                                                            std::span<const std::uint8_t> bytes) {
    const std::uint32_t block = packetIndex / VideoPacketHeader::kBlockStride;
    const std::uint32_t index = packetIndex % VideoPacketHeader::kBlockStride;
    const std::uint32_t data = parityInfo & 0xFF;
    const std::uint32_t parity = parityInfo >> 8;
    // These checks come before the map is touched, so a bad header creates no block. A block of 4
    // data and 2 parity shards takes indexes 0 to 5.
    if (data == 0 || parity == 0 || index >= data + parity || data + parity > kGameStreamMaxFecShards ||
        block >= packetCount_) {
        return GameStreamMultiBlockAdd::invalid;
    }
    auto found = blocks_.find(block);
    if (found == blocks_.end()) {
        // With packetCount_ 10 and a 4+2 block already declared, another 4+2 block would make 12
        // and is refused.
        if (declaredShards_ + data + parity > packetCount_) return GameStreamMultiBlockAdd::invalid;
        found = blocks_.emplace(block, Block{data, parity, {}}).first;
        declaredShards_ += data + parity;
    } else if (found->second.dataShards != data || found->second.parityShards != parity) {
        return GameStreamMultiBlockAdd::invalid;
    }
    // try_emplace keeps the first copy, so a repeated shard neither replaces bytes nor raises
    // receivedShards_.
    if (!found->second.shards.try_emplace(index, bytes.begin(), bytes.end()).second) {
        return GameStreamMultiBlockAdd::duplicate;
    }
    ++receivedShards_;
    return GameStreamMultiBlockAdd::stored;
}

bool GameStreamMultiBlockFrame::structureKnown() const {
    if (declaredShards_ != packetCount_ || blocks_.empty()) return false;
    // Keys are ordered and unique, so blocks 0 .. n-1 are all there when the last key is n-1.
    return blocks_.rbegin()->first == blocks_.size() - 1;
}

bool GameStreamMultiBlockFrame::isComplete() const {
    return structureKnown() &&
           std::ranges::all_of(blocks_, [](const auto& entry) { return entry.second.isRecoverable(); });
}

bool GameStreamMultiBlockFrame::assemble(QByteArray& output, const GameStreamFecReconstruct& reconstruct,
                                         const std::function<void()>& onRepair) const {
    // Map order gives block order. The first block that fails ends the walk, and output may by
    // then hold the pieces of earlier blocks.
    return std::ranges::all_of(blocks_, [&](const auto& entry) {
        const Block& block = entry.second;
        return assembleFecBlock(block.shards, block.dataShards, block.parityShards, reconstruct, onRepair, output);
    });
}

}  // namespace lumaris::app
