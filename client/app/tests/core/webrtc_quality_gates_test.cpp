/*
 * Checks two gates that number the openings of a WebRTC quality session and turn away work from
 * earlier ones. The commit gate also numbers the requests within a generation and lets the latest
 * one claim the baseline fallback once. The session gate can mark its current generation as
 * poisoned or retire it.
 */
#include <gtest/gtest.h>

#include "core/webrtc_quality_commit_gate.hpp"
#include "core/webrtc_quality_session_gate.hpp"

namespace lumaris::app {
namespace {

TEST(WebRtcQualityCommitGate, OnlyRequestsOfTheCurrentGenerationBegin) {
    WebRtcQualityCommitGate gate;
    EXPECT_EQ(gate.begin(0), std::nullopt) << "nothing before the quality channel opens";
    const std::int64_t first = gate.open();
    EXPECT_EQ(first, 1);
    // The pair is generation, then sequence: two requests in generation 1 get 1 and 2.
    EXPECT_EQ(gate.begin(first), (WebRtcQualityOperation{1, 1}));
    EXPECT_EQ(gate.begin(first), (WebRtcQualityOperation{1, 2}));

    const std::int64_t second = gate.open();
    EXPECT_EQ(gate.begin(first), std::nullopt) << "a past generation";
    EXPECT_EQ(gate.begin(-1), std::nullopt);
    EXPECT_EQ(gate.begin(second), (WebRtcQualityOperation{2, 1})) << "the sequence starts again";
}

TEST(WebRtcQualityCommitGate, TheBaselineFallbackIsClaimedOncePerGenerationByTheLatestRequest) {
    WebRtcQualityCommitGate gate;
    const std::int64_t generation = gate.open();
    const auto earlier = *gate.begin(generation);
    const auto latest = *gate.begin(generation);
    // A refused claim does not use up the fallback, so the latest request can still take it.
    EXPECT_FALSE(gate.claimBaselineRecovery(earlier));
    EXPECT_TRUE(gate.claimBaselineRecovery(latest));
    EXPECT_FALSE(gate.claimBaselineRecovery(latest));

    const auto next = *gate.begin(gate.open());
    gate.invalidate();
    EXPECT_FALSE(gate.claimBaselineRecovery(next));
    // Requests may still begin after invalidate, under the gate's current generation; only the
    // fallback stays barred.
    const auto afterInvalidate = gate.begin(gate.generation());
    ASSERT_TRUE(afterInvalidate.has_value());
    EXPECT_FALSE(gate.claimBaselineRecovery(*afterInvalidate)) << "no fallback until the next open";
    const auto reopened = *gate.begin(gate.open());
    EXPECT_TRUE(gate.claimBaselineRecovery(reopened));
}

TEST(WebRtcQualitySessionGate, AcceptsTheCurrentUnpoisonedGenerationOnly) {
    WebRtcQualitySessionGate gate;
    EXPECT_FALSE(gate.accepts(0));
    const std::int64_t first = gate.open();
    EXPECT_TRUE(gate.accepts(first));

    // The gate is at generation 1, so this names generation 2, which has not been opened.
    gate.poison(first + 1);
    EXPECT_TRUE(gate.accepts(first)) << "poisoning another generation does nothing";
    gate.poison(first);
    EXPECT_FALSE(gate.accepts(first));

    gate.retire(first + 5);
    EXPECT_EQ(gate.generation(), first) << "retiring another generation does nothing";
    // Retiring the current generation moves the gate on to another number, which is why the old
    // one is refused while generation() is accepted.
    gate.retire(first);
    EXPECT_FALSE(gate.accepts(first));
    EXPECT_TRUE(gate.accepts(gate.generation())) << "the retired session's poison does not carry over";

    const std::int64_t next = gate.open();
    EXPECT_TRUE(gate.accepts(next));
    EXPECT_FALSE(gate.accepts(first));
}

}  // namespace
}  // namespace lumaris::app
