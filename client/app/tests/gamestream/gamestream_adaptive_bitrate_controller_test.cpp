/*
 * Feeds the adaptive bitrate controller observations at made-up times and checks what it decides.
 * observe() may return a decision, which stays in flight until complete() reports the answer and
 * the rate the host committed. Failures lower a ceiling or set a latch, and both shape later
 * decisions. The last test covers the separate gate that lets one frame rate step through at a
 * time.
 */
#include <gtest/gtest.h>

#include "gamestream/gamestream_adaptive_bitrate_controller.hpp"
#include "gamestream/gamestream_adaptive_fps_commit_gate.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using Controller = GameStreamAdaptiveBitrateController;
using Decision = GsAdaptiveBitrateDecision;

// Times are offsets from this fixed point, so no test depends on a real clock.
const Controller::TimePoint t0{};

Controller startedAt(int current, int target) {
    Controller controller;
    EXPECT_TRUE(controller.reset(current, target));
    return controller;
}

// Clean observations with frames, one a second from `from` up to `until`; the first decision.
std::optional<Decision> cleanUntilDecision(Controller& controller, Controller::TimePoint from,
                                           Controller::TimePoint until, Controller::TimePoint* decidedAt = nullptr) {
    // Stops at the first decision because the controller then waits for its completion. The time
    // of that decision lets callers measure how long the controller held back.
    for (auto at = from; at <= until; at += 1s) {
        if (auto decision = controller.observe(true, true, false, at)) {
            if (decidedAt) *decidedAt = at;
            return decision;
        }
    }
    return std::nullopt;
}

TEST(GameStreamAdaptiveBitrateControllerTest, AWrongWayCommitCountsAsAFailureAndLatches) {
    Controller controller = startedAt(20000, 20000);
    // Congestion derates by 30 percent, from 20000 to 14000.
    const auto derate = controller.observe(true, true, true, t0);
    ASSERT_EQ(derate, (Decision{20000, 14000, true, false}));
    // The host accepted but reported 20000, which is no decrease, so the answer counts as a
    // failure and the current rate stays.
    EXPECT_FALSE(controller.complete(*derate, true, t0 + 1s, 20000)) << "the host kept the old rate";
    EXPECT_EQ(controller.currentKbps(), 20000);
    EXPECT_TRUE(controller.latched());
    // The answer came at t0 + 1s. One second later is too early for another decision, and t0 + 4s
    // is the first moment 3 s after it.
    EXPECT_FALSE(controller.observe(true, true, false, t0 + 2s)) << "3 s after the answer";
    EXPECT_EQ(controller.observe(true, true, false, t0 + 4s), (Decision{20000, 14000, true, false}))
        << "a clean observation derates while latched";
}

TEST(GameStreamAdaptiveBitrateControllerTest, RaisesWaitLongerWhenTheyCrossTheFailureGuard) {
    Controller controller = startedAt(20000, 20000);
    const auto derate = controller.observe(true, true, true, t0);
    ASSERT_TRUE(controller.complete(*derate, true, t0, 14000));
    ASSERT_EQ(controller.failureCeilingKbps(), 20000) << "guard 17000";

    struct Step {
        Decision decision;
        std::chrono::seconds wait;
    };
    // Raises go up by 1000 after 12 clean seconds. The step that reaches the guard of 17000, 85
    // percent of the failed 20000, waits 60 s and carries the last flag; once past it, the wait is
    // 12 s again.
    const std::vector<Step> steps{{{14000, 15000, false, false}, 12s},
                                  {{15000, 16000, false, false}, 12s},
                                  {{16000, 17000, false, true}, 60s},
                                  {{17000, 18000, false, false}, 12s}};
    Controller::TimePoint answeredAt = t0;
    for (const Step& step : steps) {
        Controller::TimePoint decidedAt;
        const auto raise = cleanUntilDecision(controller, answeredAt + 1s, answeredAt + 200s, &decidedAt);
        ASSERT_EQ(raise, step.decision);
        EXPECT_EQ(decidedAt - answeredAt, step.wait) << step.decision.toKbps;
        ASSERT_TRUE(controller.complete(*raise, true, decidedAt, raise->toKbps));
        answeredAt = decidedAt;
    }
}

TEST(GameStreamAdaptiveBitrateControllerTest, OnlyAHostThatCommitsRatesIsRaised) {
    Controller controller = startedAt(10000, 20000);
    // A hundred clean seconds bring no raise when the first argument is false, although the target
    // is twice the current rate.
    for (auto at = t0; at < t0 + 100s; at += 1s) EXPECT_FALSE(controller.observe(false, true, false, at));
    EXPECT_EQ(controller.observe(false, true, true, t0 + 100s), (Decision{10000, 7000, true, false}))
        << "derates all the same";
}

TEST(GameStreamAdaptiveBitrateControllerTest, AtTheFloorTheLatchNeedsTwoControlSuccessesAndACleanTick) {
    // The session starts at the floor of 5000, so the latch cannot derate any further and the test
    // sees the release alone.
    Controller controller = startedAt(5000, 20000);
    controller.reportReliableControlFailure();
    ASSERT_TRUE(controller.latched());
    EXPECT_FALSE(controller.observe(true, true, false, t0)) << "nothing below the floor";
    controller.reportReliableControlSuccess();
    EXPECT_FALSE(controller.observe(true, true, false, t0 + 1s));
    EXPECT_TRUE(controller.latched());
    controller.reportReliableControlSuccess();
    EXPECT_FALSE(controller.observe(true, true, false, t0 + 2s));
    EXPECT_FALSE(controller.latched()) << "released; its clean period starts now";
    // The latch was released at t0 + 2s. 11 s later is too soon, and 12 s later the raise to 6000
    // comes.
    EXPECT_FALSE(controller.observe(true, true, false, t0 + 13s));
    EXPECT_EQ(controller.observe(true, true, false, t0 + 14s), (Decision{5000, 6000, false, false}));
}

TEST(GameStreamAdaptiveBitrateControllerTest, ALostDecisionLowersTheCeilingAndAHostRateIsTakenOver) {
    Controller controller = startedAt(10000, 20000);
    const auto raise = cleanUntilDecision(controller, t0, t0 + 20s);
    ASSERT_TRUE(raise);
    controller.reconcileAuthoritativeHostRate(9000);
    EXPECT_EQ(controller.currentKbps(), 10000) << "not while a decision is in flight";
    // The raise to 11000 got no answer, so that rate becomes the failure ceiling and the current
    // rate stays at 10000.
    EXPECT_FALSE(controller.complete(*raise, false, t0 + 20s, 0));
    EXPECT_EQ(controller.failureCeilingKbps(), 11000);
    // With nothing in flight the host's rate is taken over. 30000 lies above the target of 20000,
    // so the target rises with it.
    controller.reconcileAuthoritativeHostRate(30000);
    EXPECT_EQ(controller.currentKbps(), 30000);
    EXPECT_EQ(controller.targetKbps(), 30000);
    EXPECT_EQ(controller.reset(-1, 0).error().message, QStringLiteral("Adaptive bitrate values cannot be negative"));
}

TEST(GameStreamAdaptiveFpsCommitGateTest, OneStepAtATimeAndAClearedStepFindsNothingToRetire) {
    GameStreamAdaptiveFpsCommitGate gate;
    // Equal rates are no step and don't occupy the gate.
    EXPECT_FALSE(gate.begin(60, 60, true, false));
    const auto first = gate.begin(60, 51, true, false);
    ASSERT_TRUE(first);
    EXPECT_FALSE(gate.begin(60, 43, true, false));
    gate.clear();
    // Clearing empties the gate, so a late answer to the first step finds nothing. The next step
    // asks for the same rates but gets a new token, which keeps the two apart.
    EXPECT_FALSE(gate.retireIfCurrent(*first));
    const auto second = gate.begin(60, 51, true, false);
    ASSERT_TRUE(second);
    EXPECT_NE(second->token, first->token);
    EXPECT_TRUE(gate.retireIfCurrent(*second));
}

}  // namespace
}  // namespace lumaris::app
