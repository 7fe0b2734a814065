#include "gamestream/reed_solomon.hpp"

#include <isa-l/erasure_code.h>

#include <fmt/format.h>
#include <algorithm>
#include <climits>

namespace lumaris::service {

namespace {

// ISA-L keeps 32 bytes of lookup tables per matrix coefficient.
constexpr std::size_t kTableBytesPerCoefficient = 32;

// Row x of V × T⁻¹ (V the Vandermonde matrix, T its top square) maps the data shards, read
// as the values at the nodes 0..d-1 of a polynomial of degree below d, to that polynomial's
// value at x: element (x, j) is the Lagrange basis polynomial L_j evaluated at x. Computing
// it this way takes O(d²) instead of the O(d³) of inverting T, which matters because the
// encoder is rebuilt whenever a frame's shard count changes. Subtraction in GF(2^8) is XOR.
std::vector<std::uint8_t> parity_rows(std::size_t data_shards, std::size_t parity_shards) {
    const std::size_t d = data_shards;
    // weight[j] = Π_{m≠j} (j − m)
    std::vector<std::uint8_t> weight(d, 1);
    for (std::size_t j = 0; j < d; ++j) {
        for (std::size_t m = 0; m < d; ++m) {
            if (m != j) weight[j] = gf_mul(weight[j], static_cast<std::uint8_t>(j ^ m));
        }
    }
    std::vector<std::uint8_t> rows(parity_shards * d);
    for (std::size_t i = 0; i < parity_shards; ++i) {
        const auto x = static_cast<std::uint8_t>(d + i);
        // L_j(x) = Π_m (x − m) / ((x − j) · weight[j]); x is never a node, so no factor is 0.
        std::uint8_t all_factors = 1;
        for (std::size_t m = 0; m < d; ++m) all_factors = gf_mul(all_factors, static_cast<std::uint8_t>(x ^ m));
        for (std::size_t j = 0; j < d; ++j) {
            const std::uint8_t denominator = gf_mul(static_cast<std::uint8_t>(x ^ j), weight[j]);
            rows[i * d + j] = gf_mul(all_factors, gf_inv(denominator));
        }
    }
    return rows;
}

std::expected<void, std::string> check_shard_size(std::size_t shard_size) {
    if (shard_size == 0) return std::unexpected(std::string("shard size is zero"));
    if (shard_size > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(fmt::format("shard size {} exceeds {} bytes", shard_size, INT_MAX));
    }
    return {};
}

}  // namespace

ReedSolomonCode::ReedSolomonCode(std::size_t data_shards, std::size_t parity_shards)
    : data_shards_(data_shards), parity_shards_(parity_shards) {}

std::expected<ReedSolomonCode, std::string> ReedSolomonCode::create(std::size_t data_shards,
                                                                    std::size_t parity_shards) {
    if (data_shards == 0) return std::unexpected(std::string("at least one data shard is needed"));
    if (parity_shards == 0) return std::unexpected(std::string("at least one parity shard is needed"));
    if (data_shards + parity_shards > kMaxShards) {
        return std::unexpected(
            fmt::format("{} shards exceed the {}-shard limit", data_shards + parity_shards, kMaxShards));
    }
    ReedSolomonCode code(data_shards, parity_shards);
    code.parity_matrix_ = parity_rows(data_shards, parity_shards);
    code.parity_tables_.resize(kTableBytesPerCoefficient * data_shards * parity_shards);
    ec_init_tables(static_cast<int>(data_shards), static_cast<int>(parity_shards), code.parity_matrix_.data(),
                   code.parity_tables_.data());
    return code;
}

std::expected<void, std::string> ReedSolomonCode::encode(std::span<const std::uint8_t* const> data,
                                                         std::span<std::uint8_t* const> parity,
                                                         std::size_t shard_size) const {
    if (data.size() != data_shards_ || parity.size() != parity_shards_) {
        return std::unexpected(
            fmt::format("expected {}+{} shards, got {}+{}", data_shards_, parity_shards_, data.size(), parity.size()));
    }
    if (auto checked = check_shard_size(shard_size); !checked) return checked;
    // ISA-L only reads the sources; its interface is not const-qualified.
    ec_encode_data(static_cast<int>(shard_size), static_cast<int>(data_shards_), static_cast<int>(parity_shards_),
                   const_cast<std::uint8_t*>(parity_tables_.data()), const_cast<std::uint8_t**>(data.data()),
                   const_cast<std::uint8_t**>(parity.data()));
    return {};
}

std::expected<void, std::string> ReedSolomonCode::reconstruct_data(std::span<std::uint8_t* const> shards,
                                                                   std::span<const bool> present,
                                                                   std::size_t shard_size) const {
    const std::size_t d = data_shards_;
    const std::size_t total = data_shards_ + parity_shards_;
    if (shards.size() != total || present.size() != total) {
        return std::unexpected(fmt::format("expected {} shards, got {}", total, shards.size()));
    }
    if (auto checked = check_shard_size(shard_size); !checked) return checked;

    std::vector<std::size_t> missing;  // data shards
    std::vector<std::size_t> known;    // data shards
    for (std::size_t i = 0; i < d; ++i) (present[i] ? known : missing).push_back(i);
    if (missing.empty()) return {};
    std::vector<std::size_t> parity;  // indices among the parity rows, as many as data shards are missing
    for (std::size_t i = 0; i < parity_shards_ && parity.size() < missing.size(); ++i) {
        if (present[d + i]) parity.push_back(i);
    }
    if (parity.size() < missing.size()) {
        return std::unexpected(
            fmt::format("{} of {} shards present, {} needed", known.size() + parity.size(), total, d));
    }

    // Each used parity shard is A·missing + B·known, with A and B taken from its matrix row,
    // so missing = A⁻¹·parity + A⁻¹·B·known (over GF(2^8) minus is plus). Only an m × m
    // matrix is inverted, m being the number of missing data shards.
    const std::size_t m = missing.size();
    std::vector<std::uint8_t> a(m * m);
    for (std::size_t r = 0; r < m; ++r) {
        for (std::size_t c = 0; c < m; ++c) a[r * m + c] = parity_matrix_[parity[r] * d + missing[c]];
    }
    std::vector<std::uint8_t> a_inverse(m * m);
    if (gf_invert_matrix(a.data(), a_inverse.data(), static_cast<int>(m)) != 0) {
        return std::unexpected(std::string("the present shards do not determine the data"));
    }

    // Sources: the known data shards, then the used parity shards; one decode row per missing shard.
    std::vector<std::uint8_t*> inputs;
    for (std::size_t j : known) inputs.push_back(shards[j]);
    for (std::size_t i : parity) inputs.push_back(shards[d + i]);
    std::vector<std::uint8_t> decode_rows(m * d);
    for (std::size_t r = 0; r < m; ++r) {
        std::uint8_t* row = &decode_rows[r * d];
        for (std::size_t k = 0; k < known.size(); ++k) {
            std::uint8_t sum = 0;
            for (std::size_t c = 0; c < m; ++c) {
                sum ^= gf_mul(a_inverse[r * m + c], parity_matrix_[parity[c] * d + known[k]]);
            }
            row[k] = sum;
        }
        std::copy_n(&a_inverse[r * m], m, row + known.size());
    }
    std::vector<std::uint8_t*> outputs;
    for (std::size_t j : missing) outputs.push_back(shards[j]);

    std::vector<std::uint8_t> tables(kTableBytesPerCoefficient * d * m);
    ec_init_tables(static_cast<int>(d), static_cast<int>(m), decode_rows.data(), tables.data());
    ec_encode_data(static_cast<int>(shard_size), static_cast<int>(d), static_cast<int>(m), tables.data(), inputs.data(),
                   outputs.data());
    return {};
}

}  // namespace lumaris::service
