/*
 * Checks the bridge in two ways: by loading the built library from a directory and running a
 * receiver through start, commands, snapshots and stop, and by building a bridge from small C
 * functions that return bad snapshots. In both, a snapshot comes back as a map, and a failure
 * appears there as text under the error key.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "gamestream_video_receiver_bridge.hpp"

namespace lumaris::program {
namespace {

// extra goes in just before the closing brace, so it has to bring its own leading comma.
std::string receiverConfiguration(const std::string& extra = {}) {
    return R"({"videoKey":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],"iv":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
           R"("hostIp":"127.0.0.1","hostPort":47998,"sessionId":1,"receiveBufferBytes":1048576,)"
           R"("maxPacketsPerFrame":16384,"maxBufferedFrames":3,"maxBufferedVideoBytes":33554432)" +
           extra + "}";
}

// A missing key and a value that is not a string both give (none), which matches no expected text.
std::string receiverSnapshotText(const engine::ValueMap& map, const char* key) {
    const engine::Value* value = map.find(key);
    const std::string* text = value != nullptr ? value->asString() : nullptr;
    return text != nullptr ? *text : std::string("(none)");
}

TEST(GameStreamVideoReceiverBridgeLoad, IsAbsentWithoutTheLibrary) {
    const QTemporaryDir empty;
    EXPECT_EQ(GameStreamVideoReceiverBridge::load(empty.path()), nullptr);
    EXPECT_EQ(GameStreamVideoReceiverBridge::load(QString()), nullptr);
}

TEST(GameStreamVideoReceiverBridgeLoad, RunsTheBuiltReceiver) {
    const auto bridge = GameStreamVideoReceiverBridge::load(QStringLiteral(LUMARIS_NATIVE_FRAMEWORKS_DIR));
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(bridge->start(receiverConfiguration(R"(,"extra":1)")), 0U) << "a key outside the configuration";

    const std::uint64_t handle = bridge->start(receiverConfiguration());
    ASSERT_NE(handle, 0U);
    EXPECT_EQ(bridge->send(handle, R"({"command":"punch"})"), 0);
    // An unknown command gives -1, while the known one above gives 0.
    EXPECT_EQ(bridge->send(handle, R"({"command":"jump"})"), -1);
    EXPECT_EQ(bridge->takeFrame(handle), nullptr);
    const engine::ValueMap running = bridge->snapshot(handle);
    ASSERT_NE(running.find("awaitingKeyframe"), nullptr);
    EXPECT_EQ(running.find("awaitingKeyframe")->asBool(), true);

    bridge->stop(handle);
    // The handle still answers after the stop, now with the reason under error.
    EXPECT_EQ(receiverSnapshotText(bridge->snapshot(handle), "error"), "receiver stopped");
}

// A library whose snapshot function answers null or text the bridge cannot read.
char* nullReceiverSnapshot(std::uint64_t) {
    return nullptr;
}
// Valid JSON, but an array where the bridge needs an object.
char* arrayReceiverSnapshot(std::uint64_t) {
    return strdup("[1,2]");
}
void freeReceiverString(char* text) {
    free(text);
}

TEST(GameStreamVideoReceiverBridgeSnapshot, ReportsMissingAndUnreadableSnapshotsAsErrors) {
    struct Case {
        char* (*snapshot)(std::uint64_t);
        const char* error;
    };
    for (const Case& c : {Case{nullReceiverSnapshot, "Native video receiver returned no snapshot"},
                          Case{arrayReceiverSnapshot, "Native video receiver returned an invalid snapshot"}}) {
        // Just the two functions that a snapshot needs are set, so this bridge must not be asked
        // for anything else.
        GameStreamVideoReceiverBridge::Functions functions;
        functions.snapshot = c.snapshot;
        functions.freeString = freeReceiverString;
        const GameStreamVideoReceiverBridge bridge(functions);
        EXPECT_EQ(receiverSnapshotText(bridge.snapshot(7), "error"), c.error);
    }
}

}  // namespace
}  // namespace lumaris::program
