/*
 * Checks how a video stream is judged to be alive, idle or stalled from timestamps alone. The
 * tests report decoded frames, decoder submissions, control traffic and the fate of key frame
 * requests, then poll for the action to take. With control healthy, silence means a still screen
 * and the last frame is held; without it, a key frame is requested, and a stall that outlasts the
 * request leads to fallback. Times are passed in, so no clock runs, and the events must be
 * reported in the order in which they would happen.
 */
#include <gtest/gtest.h>

#include "connection/gamestream_video_liveness_tracker.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using Action = GameStreamVideoLivenessAction;
using Tracker = GameStreamVideoLivenessTracker;
using Ms = std::chrono::milliseconds;

// Pass only durations that create accepts: a failed EXPECT does not stop the function before the
// result is dereferenced.
Tracker makeTracker(bool telemetry = true, Ms fallbackAfter = Tracker::kDefaultFallbackAfter) {
    auto tracker = Tracker::create(telemetry, fallbackAfter);
    EXPECT_TRUE(tracker.has_value());
    return std::move(*tracker);
}

// Submits and settles `frame` at `at` without output.
void settleWithoutOutput(Tracker& tracker, std::uint32_t frame, Ms at) {
    tracker.recordSubmissionStarted(frame, at, false);
    // The arguments after the time are the key frame flag, the units the decoder still holds, and
    // whether it needs a key frame. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    ASSERT_TRUE(tracker.recordSubmissionSettled(frame, at, false, 0, false).has_value());
}

TEST(GameStreamVideoLivenessTrackerTest, AFallbackBudgetNotBeyondTheKeyFrameDelayIsRefused) {
    // Equal to the key frame delay of 2 s, which is not enough; one millisecond more is accepted.
    const auto refused = Tracker::create(true, 2s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "liveness durations must be positive, maxNoOutputSettlements must be non-negative, and fallbackAfter "
              "must be greater than requestIdrAfter");
    EXPECT_TRUE(Tracker::create(true, 2001ms).has_value());

    Tracker tracker = makeTracker();
    tracker.recordSubmissionStarted(1, 0ms, true);
    // A negative count of outstanding units is returned as an error that names the argument.
    const auto negative = tracker.recordSubmissionSettled(1, 10ms, true, -1, false);
    ASSERT_FALSE(negative.has_value());
    EXPECT_TRUE(negative.error().contains(u"nativeOutstandingUnits"));
    EXPECT_TRUE(negative.error().contains(u"must be non-negative"));
}

TEST(GameStreamVideoLivenessTrackerTest, AStaticDesktopWithHealthyControlHoldsTheFrameOnceAndAsksForNoKeyFrame) {
    Tracker tracker = makeTracker();
    tracker.recordDecodedFrame(0ms, 1u);
    std::vector<Action> actions;
    for (Ms at = 250ms; at <= 10s; at += 250ms) {
        // Reported just before each of the 40 polls, so the control channel has not been silent at
        // any of them.
        tracker.recordControlActivity(at);
        actions.push_back(tracker.poll(at));
    }
    EXPECT_EQ(std::ranges::count(actions, Action::holdStaticFrame), 1);
    EXPECT_EQ(std::ranges::count(actions, Action::requestIdr), 0);
    EXPECT_EQ(std::ranges::count(actions, Action::fallback), 0);

    // A new frame, then silence again: held once more.
    tracker.recordDecodedFrame(10s, 2u);
    tracker.recordControlActivity(12s);
    // Two seconds after frame 2 the screen counts as still again. The new frame is what allows a
    // second hold.
    EXPECT_EQ(tracker.poll(12s), Action::holdStaticFrame);
    EXPECT_EQ(tracker.poll(12'500ms), Action::none);
}

TEST(GameStreamVideoLivenessTrackerTest, ThePictureCountsAsStoppedOnlyOnceTheControlChannelFellSilentToo) {
    struct Case {
        const char* name;
        Ms lastFrame;
        std::optional<Ms> lastControl;
        bool stopped;
    };
    // At 10 s, after 1.2 s of quiet.
    const Case cases[] = {
        {"a still screen whose host answers its heartbeat", 0ms, 9500ms, false},
        {"picture and control silent", 8800ms, 8800ms, true},
        {"not yet", 8801ms, 8800ms, false},
        {"control silent, a picture just now", 9500ms, 0ms, false},
        {"control silent not yet", 0ms, 8801ms, false},
        {"no control ever", 8800ms, std::nullopt, true},
    };
    for (const Case& c : cases) {
        Tracker tracker = makeTracker();
        tracker.recordDecodedFrame(c.lastFrame, 1u);
        // Left out for nullopt, so the tracker has seen no control activity at all, which counts
        // as silence.
        if (c.lastControl) tracker.recordControlActivity(*c.lastControl);
        // The limit is inclusive: activity at 8800 ms is exactly 1200 ms old at 10 s and counts as
        // silent, while 8801 ms is 1199 ms old and does not. The more recent of the two signals
        // decides.
        EXPECT_EQ(tracker.pictureStoppedAt(10s, 1200ms), c.stopped) << c.name;
    }
}

TEST(GameStreamVideoLivenessTrackerTest, SilenceWithoutControlAsksForAKeyFrameAndAPersistingStallFallsBackOnce) {
    Tracker tracker = makeTracker();
    tracker.recordDecodedFrame(0ms, 1u);
    EXPECT_EQ(tracker.poll(1'999ms), Action::none);
    // The delay is inclusive. No control activity was reported, so the silence is not taken for a
    // still screen.
    EXPECT_EQ(tracker.poll(2s), Action::requestIdr);
    EXPECT_EQ(tracker.poll(2'500ms), Action::none) << "no key frame dispatched yet";

    // The decoder holds units it never returns: a confirmed stall.
    tracker.recordSubmissionStarted(2, 2'600ms, false);
    // Three units remain with the decoder after settling, which is what separates this stall from
    // mere silence.
    ASSERT_TRUE(tracker.recordSubmissionSettled(2, 2'700ms, false, 3, false).has_value());
    tracker.recordRecoveryIdrDispatched(3s);
    EXPECT_EQ(tracker.poll(4s), Action::none) << "waiting for the acknowledgement";
    tracker.recordRecoveryIdrAcknowledgment(5s, true);
    EXPECT_EQ(tracker.poll(7'999ms), Action::none);
    // The fallback budget of 3 s runs from the acknowledgement at 5 s, not from the dispatch at 3
    // s.
    EXPECT_EQ(tracker.poll(8s), Action::fallback);
    EXPECT_EQ(tracker.poll(9s), Action::none) << "once";
}

TEST(GameStreamVideoLivenessTrackerTest, MereSilenceAfterAnAcknowledgedKeyFrameCountsAsAnIdleScreen) {
    Tracker tracker = makeTracker();
    tracker.recordDecodedFrame(0ms, 1u);
    ASSERT_EQ(tracker.poll(2s), Action::requestIdr);
    tracker.recordRecoveryIdrDispatched(2'100ms);
    tracker.recordRecoveryIdrAcknowledgment(2'200ms, true);
    // No submission points to a stall, so the acknowledged request ends in holding the frame
    // instead of in fallback.
    EXPECT_EQ(tracker.poll(2'300ms), Action::holdStaticFrame);
    EXPECT_EQ(tracker.poll(5'300ms), Action::requestIdr) << "control went quiet, recovery starts afresh";
}

TEST(GameStreamVideoLivenessTrackerTest, AKeyFrameThatCannotBeDeliveredFallsBackAtTheNextPoll) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas below capture nothing.
        void (*deliver)(Tracker&);
    };
    const Case cases[] = {
        {"not dispatched", [](Tracker& t) { t.recordRecoveryIdrDeliveryFailed(); }},
        {"refused",
         [](Tracker& t) {
             t.recordRecoveryIdrDispatched(2'100ms);
             t.recordRecoveryIdrAcknowledgment(2'200ms, false);
         }},
    };
    for (const Case& c : cases) {
        Tracker tracker = makeTracker();
        ASSERT_EQ(tracker.poll(2s), Action::requestIdr) << c.name;
        c.deliver(tracker);
        // Only 250 ms after the request: a failed delivery does not wait for the fallback budget,
        // and it is reported once.
        EXPECT_EQ(tracker.poll(2'250ms), Action::fallback) << c.name;
        EXPECT_EQ(tracker.poll(2'500ms), Action::none) << c.name;
    }
}

TEST(GameStreamVideoLivenessTrackerTest, NineSettlementsWithoutOutputConfirmAStallAndEightDoNot) {
    // The allowed number of settlements without output is 8, so the ninth is the first to exceed
    // it.
    for (const int settlements : {8, 9}) {
        Tracker tracker = makeTracker();
        // Frame 0 comes before all the settlements, so it clears none of them.
        tracker.recordDecodedFrame(0ms, 0u);
        for (int frame = 1; frame <= settlements; ++frame) settleWithoutOutput(tracker, std::uint32_t(frame), 100ms);
        tracker.recordControlActivity(1'000ms);
        // Healthy control, no silence yet: only a confirmed stall calls for a key frame.
        EXPECT_EQ(tracker.poll(1'000ms), settlements > 8 ? Action::requestIdr : Action::none) << settlements;
    }
}

TEST(GameStreamVideoLivenessTrackerTest, ADecodedFrameAfterTheIndexWrappedClearsEarlierSettlementsOnly) {
    // 4294967290..5 are twelve settlements; those after 5 stay and alone decide the stall.
    for (const std::uint32_t last : {13u, 14u}) {
        Tracker tracker = makeTracker();
        // The index runs past 4294967295 to 0, so the loop has to test for inequality; a less-than
        // test would end it before the first pass.
        for (std::uint32_t frame = 4294967290u; frame != last + 1; ++frame) settleWithoutOutput(tracker, frame, 10ms);
        // Frames 4294967290 to 4294967295 must count as older than 5. Compared as plain numbers
        // they would remain, and 6 + 8 = 14 settlements would request a key frame even in the
        // first case.
        tracker.recordDecodedFrame(20ms, 5u);
        tracker.recordControlActivity(100ms);
        // Last frame 13 leaves 13 - 5 = 8 settlements and no stall; 14 leaves 9 and a key frame
        // request.
        const Action expected = last - 5 > 8 ? Action::requestIdr : Action::none;
        EXPECT_EQ(tracker.poll(100ms), expected) << "after " << last - 5 << " later settlements";
    }
}

TEST(GameStreamVideoLivenessTrackerTest, ADeferredFallbackWaitsForTheNextDispatchedKeyFrame) {
    Tracker tracker = makeTracker();
    ASSERT_EQ(tracker.poll(2s), Action::requestIdr);
    tracker.recordRecoveryIdrDeliveryFailed();
    // The failed delivery would make the next poll fall back, as in the test above. Deferring
    // withdraws that verdict.
    tracker.deferFallback();
    EXPECT_EQ(tracker.poll(3s), Action::none);
    EXPECT_EQ(tracker.poll(30s), Action::none) << "no dispatch, no verdict";
    tracker.recordRecoveryIdrDispatched(30s);
    tracker.recordRecoveryIdrAcknowledgment(30'100ms, false);
    // The new dispatch makes a verdict possible again, and its refusal brings the fallback at
    // once.
    EXPECT_EQ(tracker.poll(30'200ms), Action::fallback);
}

TEST(GameStreamVideoLivenessTrackerTest, AKeyFrameNeedDuringRecoveryRestartsTheBudgetAndADecodedKeyFrameEndsIt) {
    for (const bool keyFrameArrives : {false, true}) {
        Tracker tracker = makeTracker();
        ASSERT_EQ(tracker.poll(2s), Action::requestIdr);
        tracker.recordRecoveryIdrDispatched(2'100ms);
        tracker.recordRecoveryIdrAcknowledgment(2'200ms, true);
        tracker.recordSubmissionStarted(7, 2'300ms, false);
        // The last argument reports that the decoder needs a key frame while the recovery is
        // already running.
        ASSERT_TRUE(tracker.recordSubmissionSettled(7, 2'400ms, false, 0, true).has_value());
        // The next submission answers the recovery: the budget counts from it, not the acknowledgement.
        settleWithoutOutput(tracker, 8, 4s);
        if (keyFrameArrives) {
            tracker.recordSubmissionStarted(9, 4'400ms, true);
            ASSERT_TRUE(tracker.recordSubmissionSettled(9, 4'500ms, true, 0, false).has_value());
        }
        // Counted from the acknowledgement, the budget would end at 2200 + 3000 = 5200 ms. Counted
        // from frame 8 at 4 s, it ends at 7 s.
        EXPECT_EQ(tracker.poll(5'200ms), Action::none) << keyFrameArrives;
        // With the key frame decoded at 4500 ms, the recovery is over, and 2.5 s of new silence
        // asks for another key frame.
        EXPECT_EQ(tracker.poll(7s), keyFrameArrives ? Action::requestIdr : Action::fallback)
            << (keyFrameArrives ? "a fresh recovery after new silence" : "the key frame never came");
    }
}

}  // namespace
}  // namespace lumaris::app
