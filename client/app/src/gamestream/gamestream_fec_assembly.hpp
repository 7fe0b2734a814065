#pragma once

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace lumaris::app {

// Reed-Solomon repair of one block by liblumaris_native: `shards` holds data + parity shards of
// `shardSize` bytes back to back, `present` one flag per shard (0 = missing). Rebuilds the
// missing data shards in place; false when the block cannot be repaired.
using GameStreamFecReconstruct =
    std::function<bool(std::span<std::uint8_t> shards, std::span<const std::uint8_t> present, std::size_t dataShards,
                       std::size_t parityShards, std::size_t shardSize)>;

// The most shards, data and parity together, that one block can be repaired from.
inline constexpr std::size_t kGameStreamMaxFecShards = 256;

// liblumaris_native's `lumaris_fec_reconstruct`, as NativeBridge binds it.
using LumarisFecReconstructFunction = std::int32_t (*)(std::size_t shardSize, std::size_t dataShards,
                                                       std::size_t parityShards, std::uint8_t* shards,
                                                       const std::uint8_t* present);

// The repair through the library's function; empty without one.
GameStreamFecReconstruct nativeFecReconstruct(LumarisFecReconstructFunction function);

// The stored shards of one block by their index in it: data shards first, then parity.
using GameStreamShardMap = std::map<std::uint32_t, std::vector<std::uint8_t>>;

// Appends the pieces of one block's data shards to `output`, each shard being a u16
// little-endian piece length, the piece and padding. All stored shards must share one length of
// at least 2 bytes; missing data shards are rebuilt by `reconstruct` (a repair calls
// `onRepair`). False when the block cannot be assembled, a block of more than
// `kGameStreamMaxFecShards` shards among them; `output` may then hold part of it.
bool assembleFecBlock(const GameStreamShardMap& shards, std::size_t dataShards, std::size_t parityShards,
                      const GameStreamFecReconstruct& reconstruct, const std::function<void()>& onRepair,
                      QByteArray& output);

}  // namespace lumaris::app
