/*
 * Checks the encoder's parity against a slow reference computed here and against recorded bytes,
 * then checks the refusals. The reference fills logarithm tables for the field, inverts the top
 * square of a Vandermonde matrix, multiplies the lower rows by that inverse and applies the result
 * to the data. The encoder works through arrays of shard pointers and writes into buffers owned by
 * the caller, so the buffers are set up first and must not be resized while the pointers are in
 * use.
 */
#include "gamestream/reed_solomon.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "sha256.hpp"

namespace lumaris::service {
namespace {

// A plain table-driven GF(2^8) (x^8 + x^4 + x^3 + x^2 + 1, generator 2) and the encoding
// matrix built literally: the Vandermonde matrix times the inverse of its top square.
class ReferenceField {
public:
    // Walks through the powers of 2, which reach all 255 nonzero values. When bit 8 appears, the
    // polynomial folds it back: 0x80 doubles to 0x100 and becomes 0x1d. Zero has no logarithm and
    // its entry merely stays 0, so the methods must treat it apart.
    ReferenceField() {
        unsigned value = 1;
        for (unsigned i = 0; i < 255; ++i) {
            exp_[i] = static_cast<std::uint8_t>(value);
            log_[value] = static_cast<std::uint8_t>(i);
            value <<= 1;
            if (value & 0x100) value ^= 0x11d;
        }
    }
    std::uint8_t mul(std::uint8_t a, std::uint8_t b) const {
        if (a == 0 || b == 0) return 0;
        // Multiplies by adding logarithms. The sum can reach 508, hence the remainder: 2 * 0x80
        // has logarithms 1 + 7 = 8, which gives 0x1d.
        return exp_[(log_[a] + log_[b]) % 255];
    }
    // The argument must not be zero, because the unused entry for zero would make the answer 1.
    // The remainder is needed for 1, whose logarithm is 0 and would otherwise index entry 255.
    std::uint8_t inv(std::uint8_t a) const { return exp_[(255 - log_[a]) % 255]; }
    std::uint8_t pow(std::uint8_t a, std::size_t n) const {
        // The exponent is tested before the base because 0 to the power 0 must be 1; the first
        // matrix row relies on it.
        if (n == 0) return 1;
        if (a == 0) return 0;
        return exp_[(log_[a] * n) % 255];
    }

private:
    std::array<std::uint8_t, 255> exp_{};
    std::array<std::uint8_t, 256> log_{};
};

using Matrix = std::vector<std::vector<std::uint8_t>>;

// Gauss-Jordan elimination: each row step that turns m into the identity is also applied to out,
// which starts as the identity and ends as the inverse. The matrix must be invertible, or the
// search for a pivot runs past the last row.
Matrix invert(const ReferenceField& gf, Matrix m) {
    const std::size_t n = m.size();
    Matrix out(n, std::vector<std::uint8_t>(n, 0));
    for (std::size_t i = 0; i < n; ++i) out[i][i] = 1;
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        while (m[pivot][col] == 0) ++pivot;
        std::swap(m[pivot], m[col]);
        std::swap(out[pivot], out[col]);
        // Taken before the loop, which overwrites this very element with 1 when k reaches col. The
        // factor further down is copied for the same reason.
        const std::uint8_t scale = gf.inv(m[col][col]);
        for (std::size_t k = 0; k < n; ++k) {
            m[col][k] = gf.mul(m[col][k], scale);
            out[col][k] = gf.mul(out[col][k], scale);
        }
        for (std::size_t row = 0; row < n; ++row) {
            if (row == col || m[row][col] == 0) continue;
            const std::uint8_t factor = m[row][col];
            for (std::size_t k = 0; k < n; ++k) {
                // Addition and subtraction are both XOR in this field, so this subtracts the
                // scaled pivot row.
                m[row][k] ^= gf.mul(factor, m[col][k]);
                out[row][k] ^= gf.mul(factor, out[col][k]);
            }
        }
    }
    return out;
}

// Parity row i is the Vandermonde row for point d + i times the inverse of the top square, which
// makes the data shards pass through the code unchanged. For 2+1 the top is {1,0},{1,1}, its own
// inverse, and the row {1,2} becomes {3,2}, so parity = 3 * data0 ^ 2 * data1. There must be at
// least one data shard, all must have the same size, and d + i must fit in a byte.
std::vector<std::vector<std::uint8_t>> reference_parity(const ReferenceField& gf,
                                                        const std::vector<std::vector<std::uint8_t>>& data,
                                                        std::size_t parity_shards) {
    const std::size_t d = data.size();
    Matrix top(d, std::vector<std::uint8_t>(d));
    for (std::size_t r = 0; r < d; ++r) {
        for (std::size_t c = 0; c < d; ++c) top[r][c] = gf.pow(static_cast<std::uint8_t>(r), c);
    }
    const Matrix top_inverse = invert(gf, top);
    std::vector<std::vector<std::uint8_t>> parity(parity_shards, std::vector<std::uint8_t>(data[0].size(), 0));
    for (std::size_t i = 0; i < parity_shards; ++i) {
        std::vector<std::uint8_t> row(d, 0);
        for (std::size_t c = 0; c < d; ++c) {
            for (std::size_t k = 0; k < d; ++k)
                row[c] ^= gf.mul(gf.pow(static_cast<std::uint8_t>(d + i), k), top_inverse[k][c]);
        }
        for (std::size_t j = 0; j < d; ++j) {
            for (std::size_t b = 0; b < data[j].size(); ++b) parity[i][b] ^= gf.mul(row[j], data[j][b]);
        }
    }
    return parity;
}

TEST(ReedSolomon, ParityEqualsThePlainReferenceByteForByte) {
    const ReferenceField gf;
    std::mt19937 random(7);
    // The last three shapes use all 256 shards, the limit of the code.
    const std::pair<std::size_t, std::size_t> shapes[] = {{1, 1},   {2, 1},     {4, 2},    {10, 4},
                                                          {86, 18}, {128, 128}, {200, 56}, {255, 1}};
    for (const auto& [d, p] : shapes) {
        SCOPED_TRACE(::testing::Message() << d << "+" << p);
        // The reference's work grows with d * p * shard size, so the wide shapes get short shards:
        // 128 * 128 = 16384 gives 40 bytes, while 86 * 18 = 1548 keeps 1168.
        const std::size_t shard_size = d * p > 4000 ? 40 : 1168;
        std::vector<std::vector<std::uint8_t>> data(d, std::vector<std::uint8_t>(shard_size));
        for (auto& shard : data) {
            for (auto& byte : shard) byte = static_cast<std::uint8_t>(random());
        }
        // Filled with a nonzero value, so an encoder that added to the old contents and did not
        // overwrite them would be noticed.
        std::vector<std::vector<std::uint8_t>> parity(p, std::vector<std::uint8_t>(shard_size, 0xee));
        std::vector<const std::uint8_t*> data_pointers;
        for (const auto& shard : data) data_pointers.push_back(shard.data());
        std::vector<std::uint8_t*> parity_pointers;
        for (auto& shard : parity) parity_pointers.push_back(shard.data());

        const auto code = ReedSolomonCode::create(d, p);
        ASSERT_TRUE(code.has_value()) << code.error();
        ASSERT_TRUE(code->encode(data_pointers, parity_pointers, shard_size).has_value());
        EXPECT_EQ(parity, reference_parity(gf, data, p));
    }
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const auto byte : bytes) text += fmt::format("{:02x}", byte);
    return text;
}

// Parity recorded from the code that viewers already decode: the matrix and the arithmetic must
// never change, so neither may these bytes (whole for the small block, as SHA-256 digests for the
// others). Data byte b of shard j is j * 31 + b * 7 + 1.
TEST(ReedSolomon, ParityStaysTheRecordedBytes) {
    struct Case {
        std::size_t data;
        std::size_t parity;
        std::size_t shard_size;
        bool whole;  // the parity bytes themselves, else their digest
        const char* expected;
    };
    // The small block has 2 * 16 = 32 parity bytes, which makes 64 hex digits, as many as a
    // SHA-256 digest. The flag is therefore needed to tell the two kinds of text apart.
    const Case cases[] = {
        {4, 2, 16, true, "f9248bd2813047e37d90e4adee875cb54523aae9a06801ef3bbdc596cfb89a59"},
        {86, 18, 1168, false, "ce01d4a211ff0f445c8be4b202554202f7e56daf30d97a499ec21fc879e3993f"},
        {128, 128, 64, false, "d530897e1212c598f47ab4e88f4d4c2cb6cf5587642800f12aa7927daf0bd6be"},
        {255, 1, 64, false, "e2c75f9344c628786ba0159b128bcc875598e5fdbb4aa2d6324a48858c233f78"},
        {200, 56, 64, false, "d673e8c0bada587310322631b5414541242ea875bc4c3ecf2ae7821d9b5c94e4"},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<std::uint8_t>> data(c.data, std::vector<std::uint8_t>(c.shard_size));
        for (std::size_t j = 0; j < c.data; ++j) {
            // The cast keeps the low 8 bits: byte 0 of shard 10 is 311, stored as 55.
            for (std::size_t b = 0; b < c.shard_size; ++b) data[j][b] = static_cast<std::uint8_t>(j * 31 + b * 7 + 1);
        }
        // The parity shards lie back to back in one buffer, so a single digest covers them all in
        // shard order.
        std::vector<std::uint8_t> parity(c.parity * c.shard_size);
        std::vector<const std::uint8_t*> inputs;
        for (const auto& shard : data) inputs.push_back(shard.data());
        std::vector<std::uint8_t*> outputs;
        for (std::size_t i = 0; i < c.parity; ++i) outputs.push_back(&parity[i * c.shard_size]);

        const auto code = ReedSolomonCode::create(c.data, c.parity);
        ASSERT_TRUE(code.has_value()) << code.error();
        ASSERT_TRUE(code->encode(inputs, outputs, c.shard_size).has_value());
        EXPECT_EQ(c.whole ? hex(parity) : hex(sha256(parity)), c.expected) << c.data << "+" << c.parity;
    }
}

TEST(ReedSolomon, RefusesShapesOutsideTheCode) {
    struct Case {
        std::size_t data;
        std::size_t parity;
        const char* reason;
    };
    const Case cases[] = {
        {0, 1, "at least one data shard is needed"},
        {1, 0, "at least one parity shard is needed"},
        {200, 57, "257 shards exceed the 256-shard limit"},
    };
    for (const Case& c : cases) {
        const auto code = ReedSolomonCode::create(c.data, c.parity);
        ASSERT_FALSE(code.has_value());
        EXPECT_EQ(code.error(), c.reason);
    }
    const auto code = ReedSolomonCode::create(2, 1);
    std::vector<std::uint8_t> a(4), b(4), parity(4);
    const std::uint8_t* data[] = {a.data(), b.data()};
    std::uint8_t* outputs[] = {parity.data()};
    // Only one of the two data pointers is passed, and the count must be refused before any shard
    // is read.
    EXPECT_EQ(code->encode(std::span(data).first(1), outputs, 4),
              std::unexpected(std::string("expected 2+1 shards, got 1+1")));
    // The shard counts are right here, so the zero size alone is the reason for the refusal.
    EXPECT_EQ(code->encode(data, outputs, 0), std::unexpected(std::string("shard size is zero")));
}

}  // namespace
}  // namespace lumaris::service
