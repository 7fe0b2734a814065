/*
 * Checks the gate that lets one encoded frame at a time go to the UI, without threads or sockets.
 * The tests offer frames and acknowledgements and read the returned update: a frame to dispatch, a
 * number of drops and whether to request a key frame. A frame offered while another is
 * unacknowledged is queued, and an acknowledgement releases the next. A gap, an overflow or a
 * refusal can break the chain of dependent frames; the gate then drops them and makes one request
 * until a key frame arrives.
 */
#include <gtest/gtest.h>

#include "gamestream/gamestream_video_handoff_gate.hpp"

namespace lumaris::app {
namespace {

GameStreamVideoHandoffFrame handoffFrame(std::uint32_t index, bool keyframe = false) {
    return {QByteArray(4, char(index & 0xFF)), index, index * 1500U, keyframe, 1, 0};
}

// The gate after key frame 10 went out and is still in the UI's hands.
class GameStreamVideoHandoffGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // It has to be a key frame, since a new gate drops dependent ones. Its hand-off id is kept
        // because an acknowledgement must name it.
        const auto first = gate.offer(handoffFrame(10, true));
        ASSERT_TRUE(first.dispatch);
        inFlight = first.dispatch->handoffId;
    }

    GameStreamVideoHandoffGate gate;
    std::int64_t inFlight = 0;
};

// GoogleTest does not let TEST and TEST_F share a suite name, so the tests that need an untouched
// gate have their own.
TEST(GameStreamVideoHandoffGateStart, DropsDependentFramesBeforeTheFirstKeyframeAndAsksOnce) {
    GameStreamVideoHandoffGate gate;
    const auto first = gate.offer(handoffFrame(1));
    EXPECT_FALSE(first.dispatch);
    EXPECT_TRUE(first.requestKeyframe);
    EXPECT_EQ(first.droppedFrames, 1);
    const auto second = gate.offer(handoffFrame(2));
    EXPECT_FALSE(second.dispatch);
    EXPECT_FALSE(second.requestKeyframe) << "one request per episode";
    EXPECT_EQ(second.droppedFrames, 1);

    const auto key = gate.offer(handoffFrame(3, true));
    ASSERT_TRUE(key.dispatch);
    // Ids count dispatched frames, not offered ones: the two drops used none, so the third frame
    // offered gets 1.
    EXPECT_EQ(key.dispatch->handoffId, 1);
    EXPECT_EQ(key.dispatch->frame.frameIndex, 3U);
    EXPECT_FALSE(gate.awaitingKeyframe());
}

TEST_F(GameStreamVideoHandoffGateTest, QueuesBehindTheFrameInFlightAndSendsTheNextOnAcknowledgement) {
    EXPECT_FALSE(gate.offer(handoffFrame(11)).dispatch);
    EXPECT_FALSE(gate.offer(handoffFrame(12)).dispatch);
    EXPECT_EQ(gate.queuedFrames(), 2U);

    const auto stale = gate.acknowledge(inFlight + 7, true);
    EXPECT_FALSE(stale.dispatch) << "an acknowledgement of another hand-off changes nothing";
    EXPECT_EQ(gate.queuedFrames(), 2U);

    const auto next = gate.acknowledge(inFlight, true);
    ASSERT_TRUE(next.dispatch);
    EXPECT_EQ(next.dispatch->frame.frameIndex, 11U);
    EXPECT_EQ(next.dispatch->handoffId, inFlight + 1);
    EXPECT_EQ(next.droppedFrames, 0);
    // Frame 11 is now in flight under the next id, so repeating the old one must not release frame
    // 12.
    EXPECT_FALSE(gate.acknowledge(inFlight, true).dispatch) << "an acknowledgement counts once";
}

TEST_F(GameStreamVideoHandoffGateTest, ASequenceGapDropsTheQueueAndTheFrameAndAsksOnce) {
    gate.offer(handoffFrame(11));
    gate.offer(handoffFrame(12));
    const auto gap = gate.offer(handoffFrame(14));
    EXPECT_FALSE(gap.dispatch);
    EXPECT_TRUE(gap.requestKeyframe);
    // Frame 13 is missing. The drops are 11 and 12 from the queue and 14 itself.
    EXPECT_EQ(gap.droppedFrames, 3);
    EXPECT_EQ(gate.queuedFrames(), 0U);
    EXPECT_FALSE(gate.offer(handoffFrame(15)).requestKeyframe);
}

TEST_F(GameStreamVideoHandoffGateTest, AKeyframeClearsTheBacklogAndIsSentWhenTheFrameInFlightIsRefused) {
    gate.offer(handoffFrame(11));
    gate.offer(handoffFrame(12));
    const auto key = gate.offer(handoffFrame(20, true));
    EXPECT_FALSE(key.dispatch);
    // Key frame 20 needs nothing before it, so 11 and 12 go and the jump from 12 to 20 is not
    // treated as a loss. It still waits behind frame 10.
    EXPECT_EQ(key.droppedFrames, 2);
    EXPECT_EQ(gate.queuedFrames(), 1U);

    const auto refused = gate.acknowledge(inFlight, false);
    ASSERT_TRUE(refused.dispatch);
    EXPECT_EQ(refused.dispatch->frame.frameIndex, 20U);
    EXPECT_EQ(refused.droppedFrames, 0);
    EXPECT_FALSE(refused.requestKeyframe);
}

TEST_F(GameStreamVideoHandoffGateTest, ARefusedFrameWithOnlyDependentFramesQueuedDropsThemAndAsksForAKeyframe) {
    gate.offer(handoffFrame(11));
    gate.offer(handoffFrame(12));
    const auto refused = gate.acknowledge(inFlight, false);
    EXPECT_FALSE(refused.dispatch);
    EXPECT_TRUE(refused.requestKeyframe);
    // The drops are 11 and 12; the refused frame 10 is not counted.
    EXPECT_EQ(refused.droppedFrames, 2);
    EXPECT_TRUE(gate.awaitingKeyframe());
    EXPECT_FALSE(gate.offer(handoffFrame(13)).requestKeyframe);
}

TEST_F(GameStreamVideoHandoffGateTest, TheSeventyThirdQueuedFrameDropsTheWholeQueue) {
    // Frames 11 to 82 take the 72 places, and frame 10 in flight takes none. Frame 83 then
    // overflows, which makes 72 + 1 = 73 drops.
    for (std::uint32_t index = 11; index < 11 + GameStreamVideoHandoffGate::kQueueLimit; ++index) {
        const auto update = gate.offer(handoffFrame(index));
        ASSERT_FALSE(update.dispatch || update.requestKeyframe || update.droppedFrames != 0) << index;
    }
    EXPECT_EQ(gate.queuedFrames(), 72U);
    const auto overflow = gate.offer(handoffFrame(11 + 72));
    EXPECT_FALSE(overflow.dispatch);
    EXPECT_TRUE(overflow.requestKeyframe);
    EXPECT_EQ(overflow.droppedFrames, 73);
    EXPECT_EQ(gate.queuedFrames(), 0U);
}

TEST(GameStreamVideoHandoffGateStart, FrameIndexesFollowOnAcrossTheWrap) {
    GameStreamVideoHandoffGate wrapping;
    ASSERT_TRUE(wrapping.offer(handoffFrame(0xFFFFFFFFU, true)).dispatch);
    // Index 0 follows the largest 32-bit value, so this frame is queued behind the key frame and
    // does not count as a gap.
    const auto next = wrapping.offer(handoffFrame(0));
    EXPECT_FALSE(next.requestKeyframe);
    EXPECT_EQ(wrapping.queuedFrames(), 1U);
}

TEST(GameStreamVideoHandoffStale, IsStaleOnlyPastHalfASecond) {
    struct Case {
        std::int64_t nowUs;
        std::int64_t sentUs;
        bool stale;
    };
    // The ages are 500,000, 500,001, 600,000 and -1,000,000 microseconds. The first sits exactly
    // on the limit and still passes. The last was sent later than now, and its negative age must
    // not turn into a huge one.
    for (const Case& c : {Case{1'500'000, 1'000'000, false}, Case{1'500'001, 1'000'000, true},
                          Case{1'600'000, 1'000'000, true}, Case{1'000'000, 2'000'000, false}})
        EXPECT_EQ(isGameStreamVideoHandoffStale(c.nowUs, c.sentUs), c.stale) << c.nowUs << " " << c.sentUs;
}

}  // namespace
}  // namespace lumaris::app
