#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace lumaris::service {

// Systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D, generator 2).
// The encoding matrix is the (d + p) × d Vandermonde matrix, element (r, c) = r^c, times
// the inverse of its top d × d square: data shards go out unchanged and any d of the
// d + p shards rebuild the rest.
class ReedSolomonCode {
public:
    static constexpr std::size_t kMaxShards = 256;

    // Needs at least one data and one parity shard and at most 256 shards in all.
    static std::expected<void, std::string> check_shape(std::size_t data_shards, std::size_t parity_shards);
    static std::expected<ReedSolomonCode, std::string> create(std::size_t data_shards, std::size_t parity_shards);

    std::size_t data_shards() const { return data_shards_; }
    std::size_t parity_shards() const { return parity_shards_; }
    // What the code's matrix and tables take.
    std::size_t memory_bytes() const { return sizeof(*this) + parity_matrix_.size() + parity_tables_.size(); }

    // Computes every parity shard from the data shards; all shards are `shard_size` bytes.
    std::expected<void, std::string> encode(std::span<const std::uint8_t* const> data,
                                            std::span<std::uint8_t* const> parity, std::size_t shard_size) const;

    // Rebuilds the missing data shards in place from any `data_shards` present ones; missing
    // parity shards are left as they are. `shards` lists data then parity shards.
    std::expected<void, std::string> reconstruct_data(std::span<std::uint8_t* const> shards,
                                                      std::span<const bool> present, std::size_t shard_size) const;

private:
    ReedSolomonCode(std::size_t data_shards, std::size_t parity_shards);

    std::size_t data_shards_;
    std::size_t parity_shards_;
    std::vector<std::uint8_t> parity_matrix_;  // the p parity rows (p × d, row-major)
    std::vector<std::uint8_t> parity_tables_;  // ISA-L expansion of the parity rows
};

}  // namespace lumaris::service
