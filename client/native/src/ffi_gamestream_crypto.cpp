/*
 * Exposes one-shot AES-GCM opening and Reed-Solomon shard repair to C callers. Both calls check
 * pointers and sizes first, then pass the caller's memory on as spans or pointers without copying
 * the payload. A refused argument, a failed operation and a standard exception all come back as
 * -1, so the caller cannot tell them apart.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "gamestream/aes_gcm.hpp"
#include "gamestream/reed_solomon_cache.hpp"
#include "lumaris_native.h"

namespace {

using lumaris::service::AesGcm;
using lumaris::service::ReedSolomonCode;

constexpr int32_t kFailure = -1;
constexpr size_t kSealedLimit = size_t{1} << 31;  // lengths must fit the int32_t result
// Inclusive, unlike kSealedLimit: a length of exactly 2^36 is still accepted.
constexpr uint64_t kAssociatedDataLimit = uint64_t{1} << 36;

}  // namespace

extern "C" int32_t lumaris_gcm128_decrypt(const uint8_t* key, const uint8_t* nonce, const uint8_t* associated_data,
                                          size_t associated_data_length, const uint8_t* sealed, size_t sealed_length,
                                          uint8_t* output) {
    if (key == nullptr || nonce == nullptr || sealed == nullptr) return kFailure;
    // The lower bound keeps sealed_length - kTagSize below from wrapping around. A message of
    // exactly kTagSize bytes passes and gets an empty output span.
    if (sealed_length < AesGcm::kTagSize || sealed_length >= kSealedLimit) return kFailure;
    if (output == nullptr) return kFailure;
    // Null associated data is fine only together with length zero.
    if (associated_data == nullptr && associated_data_length != 0) return kFailure;
    if (associated_data_length > kAssociatedDataLimit) return kFailure;
    try {
        AesGcm::Nonce nonce_bytes{};
        // Neither the key nor the nonce comes with a length, so the caller must supply at least
        // kKeySize and nonce_bytes.size() readable bytes.
        std::copy_n(nonce, nonce_bytes.size(), nonce_bytes.begin());
        const auto opened =
            AesGcm::decrypt_once(std::span<const uint8_t, AesGcm::kKeySize>(key, AesGcm::kKeySize), nonce_bytes,
                                 std::span(sealed, sealed_length), std::span(associated_data, associated_data_length),
                                 std::span(output, sealed_length - AesGcm::kTagSize));
        return opened ? static_cast<int32_t>(*opened) : kFailure;
    } catch (const std::exception&) {
        return kFailure;
    }
}

// Works in place on one contiguous block of (data_shards + parity_shards) * shard_size bytes, with
// one byte in present for each shard. Each count is bounded before the two are added, so the sum
// cannot wrap around and slip past the limit.
extern "C" int32_t lumaris_fec_reconstruct(size_t shard_size, size_t data_shards, size_t parity_shards, uint8_t* shards,
                                           const uint8_t* present) {
    if (shards == nullptr) return kFailure;
    // A block may hold 255 data shards and 1 parity shard, as the packetiser sends them.
    if (data_shards > ReedSolomonCode::kMaxShards || parity_shards > ReedSolomonCode::kMaxShards ||
        data_shards + parity_shards > ReedSolomonCode::kMaxShards) {
        return kFailure;
    }
    if (parity_shards == 0 || data_shards == 0 || shard_size == 0 || present == nullptr) return kFailure;
    if (shard_size > static_cast<size_t>(INT32_MAX)) return kFailure;  // the coder works in int lengths
    try {
        const auto code = lumaris::service::ReedSolomonCodeCache::shared()->code(data_shards, parity_shards);
        if (!code) return kFailure;
        const size_t total = data_shards + parity_shards;
        std::array<uint8_t*, ReedSolomonCode::kMaxShards> shard_pointers{};
        std::array<bool, ReedSolomonCode::kMaxShards> shard_present{};
        // Shard i starts at i * shard_size: with a shard_size of 1000, shard 3 begins at byte
        // 3000. Any nonzero flag counts as present.
        for (size_t i = 0; i < total; ++i) {
            shard_pointers[i] = shards + i * shard_size;
            shard_present[i] = present[i] != 0;
        }
        // The arrays have room for kMaxShards, so only their first total entries are passed on;
        // the rest stay null and false.
        const auto repaired = (*code)->reconstruct_data(std::span(shard_pointers).first(total),
                                                        std::span(shard_present).first(total), shard_size);
        return repaired ? 0 : kFailure;
    } catch (const std::exception&) {
        return kFailure;
    }
}
