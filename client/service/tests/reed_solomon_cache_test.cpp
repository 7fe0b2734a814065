/*
 * Checks a cache that hands out shared Reed-Solomon codes by data and parity count, under a limit
 * on entries and one on bytes. Each test asks a cache of its own for shapes in a chosen order and
 * reads usage(), where a rise in builds tells a miss from a hit. Going over a limit drops the
 * shape that was used longest ago, but a code already handed out stays alive with its holder.
 */
#include "gamestream/reed_solomon_cache.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace lumaris::service {
namespace {

// 2^40 bytes, far beyond what these shapes need, so that only the entry limit can take effect.
constexpr std::size_t kUnbounded = std::size_t{1} << 40;

// Builds a separate code just to learn its size. The result is not checked, so the shape must be a
// valid one.
std::size_t bytes_of(std::size_t data, std::size_t parity) {
    return ReedSolomonCode::create(data, parity)->memory_bytes();
}

TEST(ReedSolomonCodeCache, BuildsEachShapeOnceWhileItIsHeld) {
    ReedSolomonCodeCache cache({.max_entries = 8, .max_bytes = kUnbounded});
    const auto first = cache.code(86, 18);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ((*first)->data_shards(), 86u);
    EXPECT_EQ((*first)->parity_shards(), 18u);
    for (int round = 0; round < 3; ++round) {
        // Compares the handles and not the contents: a hit must give back the very same code.
        EXPECT_EQ(*cache.code(86, 18), *first);
        EXPECT_TRUE(cache.code(87, 18).has_value());
        EXPECT_TRUE(cache.code(86, 17).has_value());
    }
    const auto usage = cache.usage();
    // Ten calls were made, one before the loop and nine in it, for three different shapes.
    EXPECT_EQ(usage.builds, 3u);
    EXPECT_EQ(usage.entries, 3u);
    EXPECT_EQ(usage.bytes, bytes_of(86, 18) + bytes_of(87, 18) + bytes_of(86, 17));
}

TEST(ReedSolomonCodeCache, TheLeastRecentlyUsedShapeLeavesFirstByCountAndByBytes) {
    struct Case {
        const char* name;
        ReedSolomonCodeCache::Limits limits;
    };
    const Case cases[] = {
        {"two entries", {.max_entries = 2, .max_bytes = kUnbounded}},
        {"bytes of the two largest", {.max_entries = 64, .max_bytes = bytes_of(40, 8) + bytes_of(30, 6)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReedSolomonCodeCache cache(c.limits);
        const auto held = *cache.code(20, 4);
        (void)cache.code(30, 6);
        (void)cache.code(20, 4);  // now more recent than 30 + 6
        (void)cache.code(40, 8);  // pushes 30 + 6 out
        EXPECT_EQ(cache.usage().builds, 3u);
        (void)cache.code(20, 4);
        (void)cache.code(40, 8);
        EXPECT_EQ(cache.usage().builds, 3u) << "the two recent shapes stayed";
        (void)cache.code(30, 6);
        // The calls just above left 20 + 4 as the older of the two, so it is the one that makes
        // room for 30 + 6.
        EXPECT_EQ(cache.usage().builds, 4u) << "30 + 6 had left";
        EXPECT_EQ(cache.usage().entries, 2u);
        // Now 40 + 8 and 30 + 6 are held, whose bytes equal the second case's limit exactly, so a
        // cache filled right up to its limit is allowed.
        EXPECT_LE(cache.usage().bytes, bytes_of(40, 8) + bytes_of(30, 6));

        // A code that left the cache still works for whoever holds it.
        std::vector<std::uint8_t> shards(24 * 8, 1);
        // One buffer for 24 shards of 8 bytes: the first 20 are data and the last 4 take the
        // parity.
        std::vector<const std::uint8_t*> data;
        std::vector<std::uint8_t*> parity;
        for (std::size_t i = 0; i < 20; ++i) data.push_back(&shards[i * 8]);
        for (std::size_t i = 20; i < 24; ++i) parity.push_back(&shards[i * 8]);
        EXPECT_TRUE(held->encode(data, parity, 8).has_value());
    }
}

TEST(ReedSolomonCodeCache, AShapeLargerThanTheByteLimitIsHandedOutAlone) {
    // Every code is larger than one byte, so the newest entry has to be kept despite the limit
    // while the older one goes.
    ReedSolomonCodeCache cache({.max_entries = 8, .max_bytes = 1});
    (void)cache.code(4, 2);
    const auto large = cache.code(128, 128);
    ASSERT_TRUE(large.has_value());
    EXPECT_EQ((*large)->parity_shards(), 128u);
    EXPECT_EQ(cache.usage().entries, 1u);
}

TEST(ReedSolomonCodeCache, ShapesOutsideTheCodeAnswerTheCodersReason) {
    ReedSolomonCodeCache cache({.max_entries = 8, .max_bytes = kUnbounded});
    EXPECT_EQ(cache.code(200, 57).error(), "257 shards exceed the 256-shard limit");
    EXPECT_EQ(cache.code(0, 1).error(), "at least one data shard is needed");
    // SIZE_MAX + 2 wraps to 1, so a check of the plain sum against 256 would let this shape
    // through.
    EXPECT_FALSE(cache.code(SIZE_MAX, 2).has_value());
    EXPECT_EQ(cache.usage().entries, 0u);
}

// Threads that ask for overlapping shapes at once each get a code of the shape they asked for.
TEST(ReedSolomonCodeCache, ServesSeveralThreadsAtOnce) {
    ReedSolomonCodeCache cache({.max_entries = 4, .max_bytes = kUnbounded});
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<std::uint32_t>(t));
            for (int i = 0; i < 200; ++i) {
                // Eight shapes, 10 to 17 data shards, compete for four places, so hits, builds and
                // removals mix across the threads.
                const std::size_t data = 10 + random() % 8;
                const auto code = cache.code(data, 3);
                // Each thread writes only its own element, so the vector needs no lock.
                if (!code || (*code)->data_shards() != data || (*code)->parity_shards() != 3) ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    EXPECT_LE(cache.usage().entries, 4u);
}

}  // namespace
}  // namespace lumaris::service
