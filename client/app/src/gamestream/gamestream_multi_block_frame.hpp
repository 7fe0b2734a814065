#pragma once

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <map>
#include <span>

#include "gamestream/gamestream_fec_assembly.hpp"

namespace lumaris::app {

enum class GameStreamMultiBlockAdd { stored, duplicate, invalid };

// The shards of a frame sent as several Reed-Solomon blocks, each with its own data and parity
// shard counts, gathered by block until every block can be assembled.
class GameStreamMultiBlockFrame {
public:
    // `packetCount`: the frame's total shards as its headers state them.
    explicit GameStreamMultiBlockFrame(std::uint32_t packetCount) : packetCount_(packetCount) {}

    // Stores one datagram's plaintext; `parityInfo` carries the block's data shards in its low
    // byte and its parity shards in its high byte.
    GameStreamMultiBlockAdd addShard(std::uint16_t parityInfo, std::uint32_t packetIndex,
                                     std::span<const std::uint8_t> bytes);

    // Every block is known, numbered from 0, and together they declare the frame's shards.
    bool structureKnown() const;
    // The structure is known and every block has at least its data shard count.
    bool isComplete() const;
    std::uint32_t receivedShards() const { return receivedShards_; }

    // Appends the blocks' pieces in order; false when a block cannot be assembled.
    bool assemble(QByteArray& output, const GameStreamFecReconstruct& reconstruct,
                  const std::function<void()>& onRepair) const;

private:
    struct Block {
        std::uint32_t dataShards = 0;
        std::uint32_t parityShards = 0;
        GameStreamShardMap shards;

        bool isRecoverable() const { return shards.size() >= dataShards; }
    };

    std::uint32_t packetCount_;
    std::map<std::uint32_t, Block> blocks_;
    std::uint32_t declaredShards_ = 0;
    std::uint32_t receivedShards_ = 0;
};

}  // namespace lumaris::app
