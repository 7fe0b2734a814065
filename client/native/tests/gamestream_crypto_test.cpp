/*
 * Checks two C entry points, AES-128-GCM decryption and Reed-Solomon rebuilding of lost shards,
 * against the C++ classes that produce their input. The decryption tests seal with AesGcm or
 * seal_video_datagram and open through lumaris_gcm128_decrypt, which returns the plaintext length
 * or -1. The rebuilding tests make a Block of random data with its parity, overwrite the shards
 * marked missing and compare what lumaris_fec_reconstruct leaves in the buffer; it returns 0 or
 * -1. Neither call is told the capacity of the buffer it writes, so the caller has to size it
 * correctly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "gamestream/aes_gcm.hpp"
#include "gamestream/media_datagram.hpp"
#include "gamestream/reed_solomon.hpp"
#include "lumaris_native.h"

namespace {

using lumaris::service::AesGcm;
using lumaris::service::ReedSolomonCode;
using Bytes = std::vector<uint8_t>;

const std::array<uint8_t, 16> kKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                      0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const std::array<uint8_t, 16> kIv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const AesGcm::Nonce kNonce = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};

// The output needs room for sealed.size() - 16 bytes, because sealed data carries a 16-byte tag
// besides the ciphertext. Empty associated data is passed as a null pointer with length 0, a pair
// the call must accept.
int32_t decrypt(const Bytes& sealed, const Bytes& associated, Bytes& output) {
    return lumaris_gcm128_decrypt(kKey.data(), kNonce.data(), associated.empty() ? nullptr : associated.data(),
                                  associated.size(), sealed.data(), sealed.size(), output.data());
}

// The datagram is 16 bytes of header, sent in clear but authenticated as associated data, followed
// by the sealed shard. With a 300-byte shard that makes 16 + 300 + 16 = 332 bytes, so subtracting
// 32 gives the exact plaintext size.
TEST(Gcm128Decrypt, OpensWhatTheHostSealsBitForBit) {
    const AesGcm cipher(kKey);
    const lumaris::service::VideoPacketHeader header{
        .flags = 0x07, .frame_type = 1, .frame_index = 42, .packet_count = 1};
    Bytes datagram;
    const Bytes shard(300, 0x61);
    ASSERT_TRUE(lumaris::service::seal_video_datagram(cipher, kIv, header, shard, datagram).has_value());

    // The nonce is derived again from the IV and the frame index 42 set in the header above; any
    // other nonce than the one used for sealing would fail the tag check.
    const auto nonce = lumaris::service::video_nonce(kIv, 42, 0);
    Bytes output(datagram.size() - 32);
    EXPECT_EQ(lumaris_gcm128_decrypt(kKey.data(), nonce.data(), datagram.data(), 16, datagram.data() + 16,
                                     datagram.size() - 16, output.data()),
              300);
    EXPECT_EQ(output, shard);

    // In place, as a receive worker does with its own buffer.
    Bytes in_place(datagram.begin() + 16, datagram.end());
    // Source and destination are the same pointer here. Of the 316 bytes only the first 300 are
    // plaintext afterwards, so the comparison below stops there.
    EXPECT_EQ(lumaris_gcm128_decrypt(kKey.data(), nonce.data(), datagram.data(), 16, in_place.data(), in_place.size(),
                                     in_place.data()),
              300);
    EXPECT_TRUE(std::equal(shard.begin(), shard.end(), in_place.begin()));
}

// Callers hand a key with every packet; keys that change from call to call, on one thread or on
// several at once, open only their own packets.
TEST(Gcm128Decrypt, KeysThatChangeBetweenCallsOpenOnlyTheirOwnPackets) {
    auto other_key = kKey;
    // Only the last byte differs, 0x3c becoming 0xbc, so a key comparison that looked at a prefix
    // would take the two keys for the same one.
    other_key[15] ^= 0x80;
    const Bytes plaintext(1168, 0x5a);
    const Bytes associated(16, 0x04);
    // Nonce, plaintext and associated data are the same for both packets, which leaves the key as
    // the only thing that can decide whether one opens. Each sealed packet is 1168 + 16 = 1184
    // bytes.
    const auto sealed = *AesGcm(kKey).encrypt(kNonce, plaintext, associated);
    const auto sealed_other = *AesGcm(other_key).encrypt(kNonce, plaintext, associated);
    const auto open = [&](const std::array<uint8_t, 16>& key, const Bytes& packet) {
        Bytes output(packet.size() - 16);
        return lumaris_gcm128_decrypt(key.data(), kNonce.data(), associated.data(), associated.size(), packet.data(),
                                      packet.size(), output.data()) == 1168 &&
               output == plaintext;
    };
    std::vector<std::thread> threads;
    // Each thread writes only its own element, and the vector is not resized while they run, so no
    // lock is needed. With vector<bool> this would be a data race, as neighbouring elements share
    // a byte.
    std::vector<int> wrong(4, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // The keys run in the order own, other, other, own, so a round has both a change
                // of key and the same key twice in a row. The last two calls must fail although
                // the key they use has just opened its own packet.
                const bool ok = open(kKey, sealed) && open(other_key, sealed_other) && !open(other_key, sealed) &&
                                !open(kKey, sealed_other);
                wrong[t] += ok ? 0 : 1;
            }
        });
    }
    // The counts may be read only after every thread has been joined.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Walks over each bit of the 21 sealed bytes (5 of text, 16 of tag) and then the 3 associated
// bytes, 192 bits in all. Bit 170 is in byte 21, which is associated byte 0, and 170 % 8 = 2 turns
// 0xaa into 0xae.
TEST(Gcm128Decrypt, AnyAlteredBitFailsAndTheOutputIsNotLeft) {
    const Bytes plaintext = {'f', 'r', 'a', 'm', 'e'};
    const Bytes associated = {0xaa, 0xbb, 0xcc};
    const auto sealed = *AesGcm(kKey).encrypt(kNonce, plaintext, associated);
    // One buffer serves all the rounds. It starts as zeros and has to be zeros after each failed
    // call, so plaintext that a call wrote before noticing the bad tag would show up.
    Bytes output(plaintext.size());
    for (std::size_t bit = 0; bit < (sealed.size() + associated.size()) * 8; ++bit) {
        auto altered_sealed = sealed;
        auto altered_associated = associated;
        const std::size_t byte = bit / 8;
        auto& target = byte < sealed.size() ? altered_sealed[byte] : altered_associated[byte - sealed.size()];
        target ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_EQ(decrypt(altered_sealed, altered_associated, output), -1) << bit;
        EXPECT_EQ(output, Bytes(plaintext.size(), 0)) << bit;
    }
}

TEST(Gcm128Decrypt, EdgesOfLengthsAndPointers) {
    // Sealing nothing yields the 16-byte tag alone. Opening it returns 0, a success with no bytes,
    // so callers must test for a negative result and not for zero. At 15 bytes there is not even a
    // whole tag, hence -1.
    const auto tag_only = *AesGcm(kKey).encrypt(kNonce, {}, {});
    Bytes output(8, 0x55);
    EXPECT_EQ(decrypt(tag_only, {}, output), 0);
    EXPECT_EQ(lumaris_gcm128_decrypt(kKey.data(), kNonce.data(), nullptr, 0, tag_only.data(), 15, output.data()), -1);

    const Bytes associated = {7};
    const auto sealed = *AesGcm(kKey).encrypt(kNonce, Bytes{1, 2, 3}, associated);
    const uint8_t* key = kKey.data();
    const uint8_t* nonce = kNonce.data();
    struct Case {
        const char* name;
        const uint8_t* key;
        const uint8_t* nonce;
        const uint8_t* associated;
        size_t associated_length;
        const uint8_t* sealed;
        size_t sealed_length;
        uint8_t* output;
        int32_t result;
    };
    // Apart from the first row, which returns the 3 plaintext bytes, each row spoils a single
    // argument of that valid call. The two oversized lengths go with tiny real buffers, so a call
    // that touched the data before checking them would read out of bounds. The shift by 36 needs a
    // 64-bit size_t.
    const Case cases[] = {
        {"valid", key, nonce, associated.data(), 1, sealed.data(), sealed.size(), output.data(), 3},
        {"null key", nullptr, nonce, associated.data(), 1, sealed.data(), sealed.size(), output.data(), -1},
        {"null nonce", key, nullptr, associated.data(), 1, sealed.data(), sealed.size(), output.data(), -1},
        {"null sealed", key, nonce, associated.data(), 1, nullptr, sealed.size(), output.data(), -1},
        {"null output", key, nonce, associated.data(), 1, sealed.data(), sealed.size(), nullptr, -1},
        {"null associated data of length 1", key, nonce, nullptr, 1, sealed.data(), sealed.size(), output.data(), -1},
        // The limits are checked before anything is read.
        {"sealed of 2^31 bytes", key, nonce, associated.data(), 1, sealed.data(), size_t{1} << 31, output.data(), -1},
        {"associated data beyond 2^36", key, nonce, associated.data(), (size_t{1} << 36) + 1, sealed.data(),
         sealed.size(), output.data(), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lumaris_gcm128_decrypt(c.key, c.nonce, c.associated, c.associated_length, c.sealed, c.sealed_length,
                                         c.output),
                  c.result)
            << c.name;
    }
}

// One block as a receive worker holds it: data shards with their parity, back to back.
struct Block {
    // Fills the data shards from a fixed seed, so a failure can be repeated, then encodes the
    // parity into the space behind them. With 4 + 2 shards of 1168 bytes the buffer has 7008 bytes
    // and parity starts at 4672. The pointers handed to the encoder stay valid because bytes has
    // its final size before the body runs.
    Block(std::size_t data, std::size_t parity, std::size_t shard_size, uint32_t seed)
        : data_shards(data), parity_shards(parity), size(shard_size), bytes((data + parity) * shard_size) {
        std::mt19937 random(seed);
        for (std::size_t i = 0; i < data * shard_size; ++i) bytes[i] = static_cast<uint8_t>(random());
        std::vector<const uint8_t*> inputs;
        std::vector<uint8_t*> outputs;
        for (std::size_t i = 0; i < data; ++i) inputs.push_back(&bytes[i * size]);
        for (std::size_t i = data; i < data + parity; ++i) outputs.push_back(&bytes[i * size]);
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_TRUE(ReedSolomonCode::create(data, parity)->encode(inputs, outputs, size).has_value());
    }

    // Works in place on damaged. Both arguments must cover data_shards + parity_shards entries, as
    // their lengths are not passed on; present holds one byte per shard, zero meaning missing.
    int32_t reconstruct(Bytes& damaged, const Bytes& present) const {
        return lumaris_fec_reconstruct(size, data_shards, parity_shards, damaged.data(), present.data());
    }
    // Overwrites the shards marked missing, as a worker's buffer would hold stale bytes there.
    Bytes damaged(const Bytes& present) const {
        Bytes copy = bytes;
        for (std::size_t i = 0; i < present.size(); ++i) {
            // The fill differs from shard to shard, so a mix-up of indices is noticed. The cast
            // wraps: shard 47 gets 0xff and shard 48 gets 0x00.
            if (!present[i]) std::fill_n(&copy[i * size], size, static_cast<uint8_t>(0xd0 + i));
        }
        return copy;
    }

    std::size_t data_shards;
    std::size_t parity_shards;
    std::size_t size;
    Bytes bytes;
};

TEST(FecReconstruct, RebuildsRandomErasuresUpToTheParityCount) {
    // Three of the shapes add up to 256 shards, the largest total that RefusesInvalidArguments
    // shows to be accepted.
    const std::pair<std::size_t, std::size_t> shapes[] = {{1, 1},     {4, 2},    {10, 4},  {86, 18},
                                                          {128, 128}, {200, 56}, {255, 1}, {115, 58}};
    std::mt19937 random(11);
    for (const auto& [d, p] : shapes) {
        const Block block(d, p, 64, static_cast<uint32_t>(d * 1000 + p));
        for (int trial = 0; trial < 8; ++trial) {
            SCOPED_TRACE(::testing::Message() << d << "+" << p << " trial " << trial);
            std::vector<std::size_t> order(d + p);
            std::iota(order.begin(), order.end(), 0);
            // Shuffling all the indices and taking the first ones as lost gives distinct shards,
            // data and parity mixed. The first trial loses exactly p, so the limit is tested for
            // each shape whatever the random numbers are.
            std::shuffle(order.begin(), order.end(), random);
            const std::size_t lost = trial == 0 ? p : std::uniform_int_distribution<std::size_t>(1, p)(random);
            Bytes present(d + p, 1);
            for (std::size_t i = 0; i < lost; ++i) present[order[i]] = 0;

            Bytes damaged = block.damaged(present);
            const Bytes before = damaged;
            ASSERT_EQ(block.reconstruct(damaged, present), 0);
            for (std::size_t i = 0; i < d + p; ++i) {
                // Data shards must come back as encoded, missing or not. Parity shards that were
                // present stay as they were, and missing ones are not rebuilt: they must still
                // hold the stale fill saved in before.
                const auto* expected = i < d || present[i] ? &block.bytes[i * block.size] : &before[i * block.size];
                ASSERT_TRUE(std::equal(expected, expected + block.size, &damaged[i * block.size])) << "shard " << i;
            }
            if (lost == p) {  // one shard more than the parity covers cannot be repaired
                // The index is in range because lost equals p and d is at least 1. Among p + 1
                // lost shards at least one is data, since there are only p parity shards, so there
                // is always something that cannot be rebuilt.
                present[order[lost]] = 0;
                Bytes beyond = block.damaged(present);
                EXPECT_EQ(block.reconstruct(beyond, present), -1);
            }
        }
    }
}

TEST(FecReconstruct, SmallBlockCases) {
    const Block block(4, 2, 1168, 5);
    struct Case {
        const char* name;
        Bytes present;
        int32_t result;
    };
    // Any 4 of the 6 shards are enough. The last row leaves only shards 0, 2 and 5, one too few.
    const Case cases[] = {
        {"all present", {1, 1, 1, 1, 1, 1}, 0},
        {"data 1 and 3 missing", {1, 0, 1, 0, 1, 1}, 0},
        {"presence is any non-zero byte", {2, 0, 0xff, 0, 7, 1}, 0},
        {"a parity shard missing", {1, 1, 1, 1, 0, 1}, 0},
        {"three missing", {1, 0, 1, 0, 0, 1}, -1},
    };
    for (const Case& c : cases) {
        Bytes damaged = block.damaged(c.present);
        const Bytes before = damaged;
        EXPECT_EQ(block.reconstruct(damaged, c.present), c.result) << c.name;
        if (c.result != 0) continue;
        // The first 4 * 1168 = 4672 bytes are data and must match the encoded block; the parity
        // behind them must be exactly what was passed in, stale bytes included.
        EXPECT_TRUE(std::equal(block.bytes.begin(), block.bytes.begin() + 4 * 1168, damaged.begin())) << c.name;
        EXPECT_TRUE(std::equal(before.begin() + 4 * 1168, before.end(), damaged.begin() + 4 * 1168)) << c.name;
    }
}

TEST(FecReconstruct, RefusesInvalidArguments) {
    Bytes shards(256 * 4, 0);
    const Bytes present(256, 1);
    struct Case {
        const char* name;
        size_t shard_size;
        size_t data;
        size_t parity;
        uint8_t* shards;
        const uint8_t* present;
        int32_t result;
    };
    // The buffer holds 256 shards of 4 bytes, just enough for the two accepted rows. In the
    // overflow row SIZE_MAX + 2 wraps to 1, so a check on the sum alone would let it through.
    // Nothing is marked missing, yet bad arguments must be refused all the same.
    const Case cases[] = {
        {"200 + 56", 4, 200, 56, shards.data(), present.data(), 0},
        {"255 + 1", 4, 255, 1, shards.data(), present.data(), 0},
        {"200 + 57", 4, 200, 57, shards.data(), present.data(), -1},
        {"count overflow", 4, SIZE_MAX, 2, shards.data(), present.data(), -1},
        {"no parity, nothing missing", 4, 4, 0, shards.data(), present.data(), -1},
        {"no data", 4, 0, 2, shards.data(), present.data(), -1},
        {"zero shard size", 0, 4, 2, shards.data(), present.data(), -1},
        {"null shards", 4, 4, 2, nullptr, present.data(), -1},
        {"null presence", 4, 4, 2, shards.data(), nullptr, -1},
        {"shard beyond 2^31 - 1 bytes", size_t{1} << 31, 4, 2, shards.data(), present.data(), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lumaris_fec_reconstruct(c.shard_size, c.data, c.parity, c.shards, c.present), c.result) << c.name;
    }
}

}  // namespace
