/*
 * Drives the gate that decides when a connection's media may be announced as ready. Readiness
 * needs a connected transport and then a rise in the decoded frame count, and it can be claimed
 * once. Calls carry a generation number, and those that do not match the one given to begin() have
 * no effect.
 */
#include <gtest/gtest.h>

#include "session/webrtc_media_readiness_gate.hpp"

namespace lumaris::app {
namespace {

class MediaReadiness : public ::testing::Test {
protected:
    void SetUp() override { gate.begin(3); }
    WebRtcMediaReadinessGate gate;
};

TEST_F(MediaReadiness, IsClaimedOnceWhenTheTransportIsUpAndDecodedFramesProgress) {
    EXPECT_FALSE(gate.observeFrameCounters(3, 5, 5)) << "frames before the transport is up do not count";
    EXPECT_FALSE(gate.markTransportConnected(3));
    EXPECT_FALSE(gate.claimReady(3));
    // Zero sets the starting point without being progress; the rise from 0 to 2 below is what
    // counts as a frame.
    EXPECT_FALSE(gate.observeFrameCounters(3, 0, 0));
    EXPECT_TRUE(gate.observeFrameCounters(3, 2, 2));
    EXPECT_TRUE(gate.claimReady(3));
    EXPECT_FALSE(gate.claimReady(3)) << "two transport sources cannot publish twice";
    EXPECT_TRUE(gate.markTransportConnected(3)) << "a second connected event sees the frame";
}

TEST_F(MediaReadiness, FramesThatArriveButNeverDecodeAreNotMedia) {
    gate.markTransportConnected(3);
    // The second argument is the decoded count and the third the received count: 40 received with
    // 0 decoded is not enough.
    EXPECT_FALSE(gate.observeFrameCounters(3, 0, 40));
    EXPECT_FALSE(gate.frameSeen());
}

TEST_F(MediaReadiness, CountsThatFallRebaseWithoutCountingAsProgress) {
    gate.markTransportConnected(3);
    EXPECT_TRUE(gate.observeFrameCounters(3, 50, 50));
    gate.markTransportDisconnected(3);
    gate.markTransportConnected(3);
    // The count falls from 50 to 4, so 4 becomes the new base. A second 4 is no rise, and 5 is.
    EXPECT_FALSE(gate.observeFrameCounters(3, 4, 4)) << "a new track starts its counters again";
    EXPECT_FALSE(gate.observeFrameCounters(3, 4, 4));
    EXPECT_TRUE(gate.observeFrameCounters(3, 5, 5));
}

TEST_F(MediaReadiness, AnotherGenerationOrAnInvalidatedGateChangesNothing) {
    EXPECT_FALSE(gate.markTransportConnected(2));
    EXPECT_FALSE(gate.transportConnected());
    gate.markTransportConnected(3);
    EXPECT_FALSE(gate.observeFrameCounters(4, 9, 9));
    EXPECT_FALSE(gate.claimReady(4));

    gate.invalidate();
    EXPECT_FALSE(gate.watches(3));
    EXPECT_FALSE(gate.markTransportConnected(3));
    EXPECT_FALSE(gate.observeFrameCounters(3, 9, 9));
    EXPECT_FALSE(gate.claimReady(3));
}

TEST_F(MediaReadiness, ADroppedTransportMustSeeNewFramesBeforeItIsReadyAgain) {
    gate.markTransportConnected(3);
    ASSERT_TRUE(gate.observeFrameCounters(3, 1, 1));
    gate.markTransportDisconnected(3);
    // Returns false because the drop forgot the frame seen earlier; the count has to go from 1 to
    // 2 before ready can be claimed.
    EXPECT_FALSE(gate.markTransportConnected(3));
    EXPECT_FALSE(gate.claimReady(3));
    EXPECT_TRUE(gate.observeFrameCounters(3, 2, 2));
    EXPECT_TRUE(gate.claimReady(3));
}

}  // namespace
}  // namespace lumaris::app
