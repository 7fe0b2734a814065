/*
 * Wraps the native bridge's decryption and parity repair as the callables that GameStream
 * reception takes. A callable comes back empty when the bridge is null or lacks the function, so a
 * caller can test for it before use. The worker factory builds a new bridge on each call instead
 * of sharing one.
 */
#include "ui/viewer_native_crypto.hpp"

#include <algorithm>
#include <vector>

namespace lumaris::app {

GameStreamGcmDecrypt bridgeGcmDecrypt(std::shared_ptr<NativeBridge> bridge) {
    if (!bridge || !bridge->isBound("lumaris_gcm128_decrypt")) return {};
    return [bridge](std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                    std::span<const std::uint8_t> associatedData, std::span<const std::uint8_t> ciphertext) {
        return bridge->gcm128Decrypt(key, nonce, associatedData, ciphertext);
    };
}

GameStreamFecReconstruct bridgeFecReconstruct(std::shared_ptr<NativeBridge> bridge) {
    if (!bridge || !bridge->isBound("lumaris_fec_reconstruct")) return {};
    return [bridge](std::span<std::uint8_t> shards, std::span<const std::uint8_t> present, std::size_t dataShards,
                    std::size_t parityShards, std::size_t shardSize) {
        // The sizes must agree before offsets are computed from them: 4 data and 2 parity shards
        // of 1024 bytes need 6 presence flags and at least 6144 bytes.
        if (shardSize == 0 || present.size() != dataShards + parityShards || shards.size() < present.size() * shardSize)
            return false;
        std::vector<NativeShard> blocks(present.size());
        for (std::size_t index = 0; index < present.size(); ++index) {
            // A missing shard's block stays unfilled, which is how the repair call learns what to
            // rebuild, as the flags themselves are not passed on.
            if (present[index] == 0) continue;
            const auto begin = shards.begin() + static_cast<std::ptrdiff_t>(index * shardSize);
            blocks[index].emplace(begin, begin + static_cast<std::ptrdiff_t>(shardSize));
        }
        const auto repaired =
            bridge->fecReconstruct(static_cast<std::int32_t>(dataShards), static_cast<std::int32_t>(parityShards),
                                   static_cast<std::int32_t>(shardSize), blocks);
        // The caller's buffer has not been written to at this point, so a failed repair leaves it
        // as it was.
        if (!repaired) return false;
        for (std::size_t index = 0; index < repaired->size(); ++index) {
            // Blocks return in shard order: with 1024-byte shards, block 2 lands at offset 2048.
            std::ranges::copy((*repaired)[index], shards.begin() + static_cast<std::ptrdiff_t>(index * shardSize));
        }
        return true;
    };
}

GameStreamWorkerCryptoFactory nativeWorkerCrypto(QString libraryPath) {
    return [libraryPath] {
        // A bridge per worker thread: the library's functions keep per-caller buffers.
        auto bridge = std::make_shared<NativeBridge>(libraryPath);
        // Has to come before the next line, which asks the bridge what is bound and yields empty
        // callables for the rest.
        bridge->initializeCryptoOnly();
        return GameStreamWorkerCrypto{bridgeGcmDecrypt(bridge), bridgeFecReconstruct(bridge)};
    };
}

}  // namespace lumaris::app
