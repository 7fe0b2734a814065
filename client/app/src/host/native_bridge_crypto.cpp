/*
 * Runs GCM decryption and shard reconstruction through function pointers bound from the native
 * library. Both methods check sizes first, then work in member buffers that are kept between
 * calls, and copy the result out into fresh vectors. An unbound function, a refused size and a
 * failing library call all give nullopt, so a caller cannot tell them apart. Because the buffers
 * are shared members without a lock, calls on one NativeBridge must not overlap.
 */
#include <algorithm>

#include "host/native_bridge.hpp"
#include "host/native_functions.hpp"

namespace lumaris::app {
namespace {

constexpr std::size_t kKeyBytes = 16;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kMinPlaintextCapacity = 2048;
constexpr std::size_t kMinPresenceCapacity = 64;

// The library refuses a null associated-data pointer, so empty associated data points here.
constexpr std::uint8_t kNoAssociatedData[1] = {0};

// Grows `buffer` to `wanted` bytes (at least `minimum`) when it is smaller; never shrinks it.
void ensureSize(std::vector<std::uint8_t>& buffer, std::size_t wanted, std::size_t minimum = 0) {
    // A first call wanting 100 bytes with a minimum of 2048 allocates 2048, so later small calls
    // need no resize; wanting 3000 after that grows it to 3000.
    if (buffer.size() < wanted) buffer.resize(std::max(wanted, minimum));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> NativeBridge::gcm128Decrypt(std::span<const std::uint8_t> key,
                                                                     std::span<const std::uint8_t> nonce,
                                                                     std::span<const std::uint8_t> associatedData,
                                                                     std::span<const std::uint8_t> ciphertext) {
    const auto decrypt = functions_->gcm128Decrypt;
    // Key and nonce are handed over as bare pointers without a length, so their exact sizes have
    // to be settled here.
    if (decrypt == nullptr || key.size() != kKeyBytes || nonce.size() != kNonceBytes || ciphertext.size() < kTagBytes)
        return std::nullopt;
    // Never empty, so that even a tag without ciphertext has somewhere to open into.
    ensureSize(plaintext_, ciphertext.size(), kMinPlaintextCapacity);
    const std::uint8_t* associated = associatedData.empty() ? kNoAssociatedData : associatedData.data();
    // The output buffer is at least as long as the input, which includes the tag: 116 bytes in
    // leave 100 of plaintext.
    const std::int32_t length = decrypt(key.data(), nonce.data(), associated, associatedData.size(), ciphertext.data(),
                                        ciphertext.size(), plaintext_.data());
    // A negative length means failure, while 0 is a valid empty plaintext and gives an empty
    // vector.
    if (length < 0) return std::nullopt;
    // Bytes past `length` may be left over from an earlier call, so only this prefix is copied.
    return std::vector<std::uint8_t>(plaintext_.begin(), plaintext_.begin() + length);
}

std::optional<std::vector<std::vector<std::uint8_t>>> NativeBridge::fecReconstruct(
    std::int32_t dataShards, std::int32_t parityShards, std::int32_t shardSize, std::span<const NativeShard> shards) {
    const auto reconstruct = functions_->fecReconstruct;
    // The signs are tested before the casts, as a negative count would turn into a huge size, and
    // the sum is taken in size_t so that it cannot overflow 32 bits.
    if (reconstruct == nullptr || dataShards <= 0 || parityShards <= 0 || shardSize <= 0 ||
        shards.size() != static_cast<std::size_t>(dataShards) + static_cast<std::size_t>(parityShards)) {
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(shardSize);
    const auto present = std::ranges::count_if(shards, [](const NativeShard& shard) { return shard.has_value(); });
    // Too few shards to repair anything: refused before a block's worth of memory is taken.
    if (present < dataShards) return std::nullopt;
    if (std::ranges::any_of(shards, [size](const NativeShard& shard) { return shard && shard->size() != size; }))
        return std::nullopt;
    // Shards lie back to back: 4 data and 2 parity shards of 1000 bytes take 6000 bytes, with
    // shard 5 at offset 5000.
    ensureSize(shardBuffer_, shards.size() * size);
    ensureSize(presence_, shards.size(), kMinPresenceCapacity);
    for (std::size_t index = 0; index < shards.size(); ++index) {
        const auto region = shardBuffer_.begin() + static_cast<std::ptrdiff_t>(index * size);
        if (shards[index]) {
            std::ranges::copy(*shards[index], region);
        } else {
            // The buffer still holds the previous block, so the gap is cleared rather than left
            // with stale bytes.
            std::fill_n(region, size, std::uint8_t{0});
        }
        presence_[index] = shards[index] ? 1 : 0;
    }
    if (reconstruct(size, static_cast<std::size_t>(dataShards), static_cast<std::size_t>(parityShards),
                    shardBuffer_.data(), presence_.data()) != 0) {
        return std::nullopt;
    }
    std::vector<std::vector<std::uint8_t>> repaired;
    repaired.reserve(static_cast<std::size_t>(dataShards));
    // Data shards come first in the buffer, so stopping at `dataShards` leaves the parity out of
    // the result.
    for (std::size_t index = 0; index < static_cast<std::size_t>(dataShards); ++index) {
        const auto region = shardBuffer_.begin() + static_cast<std::ptrdiff_t>(index * size);
        repaired.emplace_back(region, region + static_cast<std::ptrdiff_t>(size));
    }
    return repaired;
}

}  // namespace lumaris::app
