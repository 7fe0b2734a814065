/*
 * Checks how a loosely typed map from the native video receiver becomes a snapshot, and how two
 * snapshots are compared. A helper builds a map that parses, and each test changes just what it is
 * about, so a refusal can be traced to one field. Parsing either yields a snapshot or an error
 * naming the bad field, and differences are then taken between parsed snapshots.
 */
#include <gtest/gtest.h>

#include "gamestream/gamestream_native_video_snapshot.hpp"

namespace lumaris::app {
namespace {

// The counters are filled with 10 first and packetsLost is set after the loop, so that its
// argument wins. The two index fields sit on the edges of what is accepted, -1 and 4294967295
// (2^32 - 1).
engine::ValueMap nativeSnapshotMap(std::int64_t packetsLost = 5) {
    engine::ValueMap map;
    for (const auto name : GameStreamNativeVideoSnapshot::kCounterNames)
        map.set(std::string(name), engine::Value(std::int64_t{10}));
    map.set("packetsLost", engine::Value(packetsLost));
    map.set("lastFrameIndex", engine::Value(std::int64_t{-1}));
    map.set("lastKeyframeIndex", engine::Value(std::int64_t{4'294'967'295}));
    map.set("stopped", engine::Value(false));
    map.set("error", engine::Value(nullptr));
    return map;
}

TEST(GameStreamNativeVideoSnapshotParse, ReadsAValidSnapshot) {
    auto map = nativeSnapshotMap();
    map.set("error", engine::Value(std::string("receiver stopped")));
    const auto snapshot = GameStreamNativeVideoSnapshot::parse(engine::Value(map));
    ASSERT_TRUE(snapshot) << snapshot.error().message.toStdString();
    EXPECT_EQ(snapshot->counter("packetsLost"), 5);
    EXPECT_EQ(snapshot->counter("idrSerial"), 10);
    EXPECT_EQ(snapshot->lastFrameIndex(), -1);
    EXPECT_EQ(snapshot->lastKeyframeIndex(), 4'294'967'295);
    EXPECT_FALSE(snapshot->stopped());
    EXPECT_EQ(snapshot->error(), QStringLiteral("receiver stopped"));
}

TEST(GameStreamNativeVideoSnapshotParse, RefusesEachMalformedField) {
    struct Case {
        const char* key;
        engine::Value value;
        const char* message;
    };
    // The numbers lie just outside their ranges: -1 for a counter, 2^53 for a serial, and -2 and
    // 2^32 for the indexes. The others have the wrong type, and 2.0 is refused although it is
    // whole.
    const Case cases[] = {
        {"packetsReceived", engine::Value(std::int64_t{-1}), "Invalid native video packetsReceived"},
        {"idrSerial", engine::Value(std::int64_t{9'007'199'254'740'992}), "Invalid native video idrSerial"},
        {"framesReceived", engine::Value(2.0), "Invalid native video framesReceived"},
        {"stopped", engine::Value(std::int64_t{0}), "Invalid native video status"},
        {"error", engine::Value(std::int64_t{3}), "Invalid native video status"},
        {"lastFrameIndex", engine::Value(std::int64_t{-2}), "Invalid native video lastFrameIndex"},
        {"lastKeyframeIndex", engine::Value(std::int64_t{4'294'967'296}), "Invalid native video lastKeyframeIndex"},
    };
    // A fresh valid map for each case keeps one bad field from hiding another.
    for (const Case& c : cases) {
        auto map = nativeSnapshotMap();
        map.set(c.key, c.value);
        const auto snapshot = GameStreamNativeVideoSnapshot::parse(engine::Value(map));
        ASSERT_FALSE(snapshot) << c.key;
        EXPECT_EQ(snapshot.error(), GameStreamError::format(QString::fromLatin1(c.message))) << c.key;
    }
    EXPECT_EQ(GameStreamNativeVideoSnapshot::parse(engine::Value(std::string("x"))).error().message,
              QStringLiteral("Invalid native video snapshot"));
}

TEST(GameStreamNativeVideoSnapshotParse, CounterIncreasesFailWhenACounterGoesBack) {
    const auto previous = GameStreamNativeVideoSnapshot::parse(engine::Value(nativeSnapshotMap(5)));
    const auto grown = GameStreamNativeVideoSnapshot::parse(engine::Value(nativeSnapshotMap(8)));
    const auto shrunk = GameStreamNativeVideoSnapshot::parse(engine::Value(nativeSnapshotMap(3)));
    ASSERT_TRUE(previous && grown && shrunk);

    // Without an earlier snapshot there is nothing to subtract, so the result is a
    // value-initialised set, not the totals so far.
    const auto first = grown->deltaFrom(std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, GameStreamNativeVideoSnapshot::Counters{});
    const auto increases = grown->deltaFrom(*previous);
    ASSERT_TRUE(increases);
    // Only packetsLost differs between the two maps, so it is the counter at index 1: 8 - 5 = 3.
    EXPECT_EQ((*increases)[1], 3);
    // Going from 5 to 3 gives an error instead of a negative increase.
    EXPECT_EQ(shrunk->deltaFrom(*previous).error(),
              GameStreamError::format(QStringLiteral("Native video counters regressed")));
}

}  // namespace
}  // namespace lumaris::app
