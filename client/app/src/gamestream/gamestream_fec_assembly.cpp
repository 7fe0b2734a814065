/*
 * Rebuilds one block of bytes from its shards, each holding a 2-byte little-endian length, that
 * many bytes and possibly padding. With all data shards present their pieces are joined directly;
 * otherwise the shards are laid out in one buffer, repaired by the supplied function and then
 * joined. After a false result `output` may hold pieces already appended.
 */
#include "gamestream/gamestream_fec_assembly.hpp"

#include <QtEndian>

#include <algorithm>
#include <ranges>

namespace lumaris::app {
namespace {

constexpr std::size_t kLengthPrefixBytes = 2;

bool appendPiece(std::span<const std::uint8_t> shard, QByteArray& output) {
    const std::size_t length = qFromLittleEndian<quint16>(shard.data());
    // In a 10-byte shard a length of 8 just fits and 9 is refused. The caller guarantees the two
    // prefix bytes.
    if (length + kLengthPrefixBytes > shard.size()) return false;
    output.append(reinterpret_cast<const char*>(shard.data() + kLengthPrefixBytes), qsizetype(length));
    return true;
}

}  // namespace

GameStreamFecReconstruct nativeFecReconstruct(LumarisFecReconstructFunction function) {
    // An empty function tells assembleFecBlock that no repair is available.
    if (function == nullptr) return {};
    return [function](std::span<std::uint8_t> shards, std::span<const std::uint8_t> present, std::size_t dataShards,
                      std::size_t parityShards, std::size_t shardSize) {
        // The native function receives bare pointers, so the buffer sizes are checked here.
        if (shards.size() != (dataShards + parityShards) * shardSize || present.size() != dataShards + parityShards) {
            return false;
        }
        return function(shardSize, dataShards, parityShards, shards.data(), present.data()) == 0;
    };
}

bool assembleFecBlock(const GameStreamShardMap& shards, std::size_t dataShards, std::size_t parityShards,
                      const GameStreamFecReconstruct& reconstruct, const std::function<void()>& onRepair,
                      QByteArray& output) {
    if (shards.empty()) return false;
    const std::size_t shardSize = shards.begin()->second.size();
    if (shardSize < kLengthPrefixBytes) return false;
    if (!std::ranges::all_of(shards, [shardSize](const auto& entry) { return entry.second.size() == shardSize; })) {
        return false;
    }
    // Parity shards, numbered from dataShards on, are not needed when no data shard is missing.
    const bool complete = std::ranges::all_of(std::views::iota(std::uint32_t{0}, std::uint32_t(dataShards)),
                                              [&shards](std::uint32_t index) { return shards.contains(index); });
    if (complete) {
        for (std::uint32_t index = 0; index < dataShards; ++index) {
            if (!appendPiece(shards.at(index), output)) return false;
        }
        return true;
    }
    const std::size_t total = dataShards + parityShards;
    // Checked before the block is laid out: a count no repair takes must not size an allocation.
    if (!reconstruct || total > kGameStreamMaxFecShards) return false;
    // With 4 data and 2 parity shards of 100 bytes the block is 600 bytes and shard 5 starts at
    // 500. A missing shard stays zero with its present flag 0.
    std::vector<std::uint8_t> block(total * shardSize);
    std::vector<std::uint8_t> present(total, 0);
    for (const auto& [index, bytes] : shards) {
        if (index >= total) return false;
        std::ranges::copy(bytes, block.begin() + std::ptrdiff_t(index * shardSize));
        present[index] = 1;
    }
    if (!reconstruct(block, present, dataShards, parityShards, shardSize)) return false;
    // Reported once the repair succeeds, even if a length prefix is then refused.
    if (onRepair) onRepair();
    for (std::size_t index = 0; index < dataShards; ++index) {
        if (!appendPiece(std::span(block).subspan(index * shardSize, shardSize), output)) return false;
    }
    return true;
}

}  // namespace lumaris::app
