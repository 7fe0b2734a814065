#include "gamestream/reed_solomon.hpp"

#include <isa-l/erasure_code.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <climits>

namespace lumaris::service {

namespace {

// ISA-L keeps 32 bytes of lookup tables per matrix coefficient.
constexpr std::size_t kTableBytesPerCoefficient = 32;
constexpr unsigned kFieldPolynomial = 0x11d;
constexpr unsigned kOrder = 255;  // of the multiplicative group
constexpr unsigned kNodeBits = 8;

// Logarithms to base 2 in GF(2^8), and products of aligned blocks of field elements as
// logarithms: block(k, c) is the product of the 2^k elements c·2^k .. (c+1)·2^k − 1; block
// (k, 0) holds 0, so it stands for the product of its non-zero elements instead.
struct FieldTables {
    std::array<std::uint8_t, kOrder> exp{};
    std::array<unsigned, 256> log{};
    std::array<std::array<unsigned, 256>, kNodeBits> block{};

    constexpr FieldTables() {
        unsigned value = 1;
        for (unsigned i = 0; i < kOrder; ++i) {
            exp[i] = static_cast<std::uint8_t>(value);
            log[value] = i;
            value <<= 1;
            if (value & 0x100) value ^= kFieldPolynomial;
        }
        for (unsigned v = 1; v < 256; ++v) block[0][v] = log[v];
        for (unsigned k = 1; k < kNodeBits; ++k) {
            for (unsigned c = 0; c < (256u >> k); ++c)
                block[k][c] = (block[k - 1][2 * c] + block[k - 1][2 * c + 1]) % kOrder;
        }
    }
};
constexpr FieldTables kField;

// log Π_{m<d} (x ⊕ m), skipping the factor m = x when x < d. [0, d) splits into aligned blocks,
// one per set bit of d, and x ⊕ (an aligned block) is again one, so each block is one lookup.
unsigned log_node_product(unsigned x, unsigned d) {
    unsigned sum = 0;
    unsigned base = 0;
    for (unsigned k = kNodeBits; k-- > 0;) {
        if ((d >> k & 1) == 0) continue;
        sum += kField.block[k][(x ^ base) >> k];
        base += 1u << k;
    }
    return sum % kOrder;
}

// Row x of V × T⁻¹ (V the Vandermonde matrix, T its top square) maps the data shards, read as
// the values at the nodes 0..d-1 of a polynomial of degree below d, to that polynomial's value at
// x: element (x, j) is the Lagrange basis polynomial L_j(x) = Π_m (x − m) / ((x − j) · w_j), with
// w_j = Π_{m≠j} (j − m). In logarithms each element is one lookup, so the rows cost time linear
// in their size. Subtraction in GF(2^8) is XOR; x is never a node, so no factor is 0.
std::vector<std::uint8_t> parity_rows(std::size_t data_shards, std::size_t parity_shards) {
    const auto d = static_cast<unsigned>(data_shards);
    std::vector<unsigned> log_weight(d);
    for (unsigned j = 0; j < d; ++j) log_weight[j] = log_node_product(j, d);
    std::vector<std::uint8_t> rows(parity_shards * d);
    for (std::size_t i = 0; i < parity_shards; ++i) {
        const auto x = static_cast<unsigned>(d + i);
        const unsigned log_all = log_node_product(x, d);
        std::uint8_t* row = &rows[i * d];
        for (unsigned j = 0; j < d; ++j) {
            row[j] = kField.exp[(log_all + 2 * kOrder - kField.log[x ^ j] - log_weight[j]) % kOrder];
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

std::expected<void, std::string> ReedSolomonCode::check_shape(std::size_t data_shards, std::size_t parity_shards) {
    if (data_shards == 0) return std::unexpected(std::string("at least one data shard is needed"));
    if (parity_shards == 0) return std::unexpected(std::string("at least one parity shard is needed"));
    if (data_shards > kMaxShards || parity_shards > kMaxShards || data_shards + parity_shards > kMaxShards) {
        return std::unexpected(
            fmt::format("{} shards exceed the {}-shard limit", data_shards + parity_shards, kMaxShards));
    }
    return {};
}

std::expected<ReedSolomonCode, std::string> ReedSolomonCode::create(std::size_t data_shards,
                                                                    std::size_t parity_shards) {
    if (auto refused = check_shape(data_shards, parity_shards); !refused) return std::unexpected(refused.error());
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
