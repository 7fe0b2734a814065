/*
 * Feeds the guard hand-made receiver snapshots at chosen times and checks when it gives up waiting
 * for a keyframe. The guard adds up the time in which dependent video arrived, so the tests drive
 * a frame count and a timestamp together. The times are passed in, so two seconds of video need no
 * real waiting.
 */
#include <gtest/gtest.h>

#include "gamestream_recovery_work_guard.hpp"

namespace lumaris::program {
namespace {

// 100 ms, so 20 ticks make up two seconds.
constexpr std::uint64_t kRecoveryTickNs = 100'000'000;
constexpr const char* kNoKeyframeSentence = "GameStream kept receiving dependent video without the requested keyframe";

engine::ValueMap recoverySnapshot(bool awaiting, std::int64_t frames, std::int64_t idrSerial = 1) {
    engine::ValueMap map;
    map.set("awaitingKeyframe", engine::Value(awaiting));
    map.set("idrSerial", engine::Value(idrSerial));
    map.set("lastKeyframeIndex", engine::Value(std::int64_t{4}));
    map.set("framesReceived", engine::Value(frames));
    map.set("packetsReceived", engine::Value(frames * 3));
    map.set("incompleteFrames", engine::Value(std::int64_t{0}));
    return map;
}

// Samples every 100 ms while dependent frames keep arriving; answers the tick that failed, if any.
std::optional<int> ticksUntilFailure(GameStreamRecoveryWorkGuard& guard, int ticks, int firstTick = 0,
                                     std::int64_t idrSerial = 1) {
    // The frame count follows the tick, so each sample after the first shows one new frame;
    // firstTick lets a second run go on in time where the first ended.
    for (int tick = firstTick; tick < firstTick + ticks; ++tick) {
        const auto sampled =
            guard.sample(recoverySnapshot(true, tick, idrSerial), std::uint64_t(tick) * kRecoveryTickNs);
        if (!sampled) {
            EXPECT_EQ(sampled.error(), kNoKeyframeSentence);
            return tick;
        }
    }
    return std::nullopt;
}

TEST(GameStreamRecoveryWorkGuard, FailsJustPastTwoSecondsOfDependentVideoWhileAwaitingAKeyframe) {
    GameStreamRecoveryWorkGuard guard;
    EXPECT_EQ(ticksUntilFailure(guard, 30), 20) << "the first sample starts the measure; 19 ticks later it is 1.9 s";
}

TEST(GameStreamRecoveryWorkGuard, ANewRecoverySerialOrNoLongerAwaitingRestartsTheMeasure) {
    GameStreamRecoveryWorkGuard guard;
    EXPECT_EQ(ticksUntilFailure(guard, 15), std::nullopt);
    EXPECT_EQ(ticksUntilFailure(guard, 15, 15, 2), std::nullopt) << "the changed serial reset the work";
    // Tick 15 brings serial 2 and starts from zero, then ticks 16 to 29 add 14. Carried on from
    // the first run's 1.4 s, the measure would have failed at tick 20.
    EXPECT_EQ(guard.workNs(), 14 * kRecoveryTickNs);
    ASSERT_TRUE(guard.sample(recoverySnapshot(false, 31, 2), 31 * kRecoveryTickNs));
    EXPECT_EQ(guard.workNs(), 0U);
}

TEST(GameStreamRecoveryWorkGuard, AQuietReceiverOrALongGapAddsLittleWork) {
    GameStreamRecoveryWorkGuard guard;
    for (int tick = 0; tick < 40; ++tick)
        ASSERT_TRUE(guard.sample(recoverySnapshot(true, 0), std::uint64_t(tick) * kRecoveryTickNs));
    EXPECT_EQ(guard.workNs(), 0U) << "nothing received, so nothing is dependent video";
    // The last sample was at 3.9 s and this one is at 10 s; of the 6.1 s between them only 100 ms
    // count.
    ASSERT_TRUE(guard.sample(recoverySnapshot(true, 1), 100 * kRecoveryTickNs));
    EXPECT_EQ(guard.workNs(), kRecoveryTickNs) << "a gap counts at most one tick";
}

TEST(GameStreamRecoveryWorkGuard, RefusesASnapshotWithoutItsRecoveryState) {
    for (const char* key : {"awaitingKeyframe", "idrSerial", "lastKeyframeIndex", "framesReceived", "packetsReceived",
                            "incompleteFrames"}) {
        GameStreamRecoveryWorkGuard guard;
        auto snapshot = recoverySnapshot(true, 1);
        // A text where a number or flag belongs counts as missing. Spoiling one key at a time,
        // with a new guard, shows that each of the six is checked.
        snapshot.set(key, engine::Value(std::string("x")));
        const auto sampled = guard.sample(snapshot, 0);
        ASSERT_FALSE(sampled) << key;
        EXPECT_EQ(sampled.error(), "Native video receiver omitted its recovery state") << key;
    }
}

}  // namespace
}  // namespace lumaris::program
