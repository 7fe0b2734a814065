#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "ui/viewer_native_crypto.hpp"

// The receive worker's decryption and parity repair through liblumaris_native, bound on the
// worker's own thread as the program binds them.
namespace lumaris::app {
namespace {

using ShardBytes = std::vector<std::uint8_t>;

GameStreamWorkerCrypto bindOnAThreadOfItsOwn(const QString& libraryPath) {
    GameStreamWorkerCrypto crypto;
    std::thread worker([&] { crypto = nativeWorkerCrypto(libraryPath)(); });
    worker.join();
    return crypto;
}

TEST(ViewerNativeCryptoTest, AWorkerRepairsALostDataShardInPlace) {
    const GameStreamWorkerCrypto crypto = bindOnAThreadOfItsOwn(QStringLiteral(LUMARIS_NATIVE_LIBRARY_PATH));
    ASSERT_TRUE(crypto.decrypt);
    ASSERT_TRUE(crypto.reconstruct);

    // With one data shard its parity shard is a copy of it.
    ShardBytes block{0, 0, 0, 0, 7, 8, 9, 10};
    const ShardBytes present{0, 1};
    EXPECT_TRUE(crypto.reconstruct(block, present, 1, 1, 4));
    EXPECT_EQ(block, (ShardBytes{7, 8, 9, 10, 7, 8, 9, 10}));

    // Two data shards with one of two parity shards left cannot be repaired; nothing changes.
    ShardBytes shortBlock{1, 1, 0, 0, 0, 0, 0, 0};
    const ShardBytes onlyOne{1, 0, 0, 0};
    EXPECT_FALSE(crypto.reconstruct(shortBlock, onlyOne, 2, 2, 2));
    EXPECT_EQ(shortBlock, (ShardBytes{1, 1, 0, 0, 0, 0, 0, 0}));
    // Flags that do not fit the counts are refused before the library is asked.
    EXPECT_FALSE(crypto.reconstruct(block, ShardBytes{1, 1, 1}, 1, 1, 4));
}

TEST(ViewerNativeCryptoTest, WithoutTheLibraryAWorkerOpensAndRepairsNothingItself) {
    const GameStreamWorkerCrypto crypto = bindOnAThreadOfItsOwn(QStringLiteral("/nonexistent/liblumaris_native.so"));
    EXPECT_FALSE(crypto.decrypt);
    EXPECT_FALSE(crypto.reconstruct);
    EXPECT_FALSE(bridgeGcmDecrypt(nullptr));
    EXPECT_FALSE(bridgeFecReconstruct(nullptr));
}

}  // namespace
}  // namespace lumaris::app
