/*
 * Feeds the adaptive resolution controller congested and clean ticks at made-up times and checks
 * which height it asks for. A decision from observe() stays pending until commitHeight() or
 * rejectPending() answers it or it expires, and no second one is made meanwhile. Commits and
 * expiries start a cooldown. The user's ceiling limits the levels in both directions of the
 * ladder, and a disabled controller ignores all of this.
 */
#include <gtest/gtest.h>

#include "gamestream/gamestream_adaptive_resolution_controller.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using Controller = GameStreamAdaptiveResolutionController;
using Decision = GsAdaptiveResolutionDecision;

const Controller::TimePoint t0{};

Controller make(int width, int height, bool enabled = true) {
    auto made = Controller::create(enabled, width, height);
    EXPECT_TRUE(made.has_value());
    // The controller is moved out of the result, so a failed creation must not get this far;
    // EXPECT_TRUE alone records the failure without stopping.
    return std::move(*made);
}

// Congested ticks one second apart from `from`; the decisions, in order.
std::vector<std::optional<Decision>> congestedTicks(Controller& controller, int count, Controller::TimePoint from) {
    // Returns an entry for ticks without a decision too, so the index tells how many ticks came
    // before.
    std::vector<std::optional<Decision>> decisions;
    for (int tick = 0; tick < count; ++tick) decisions.push_back(controller.observe(true, from + tick * 1s));
    return decisions;
}

TEST(GameStreamAdaptiveResolutionControllerTest, LevelsAndDimensionsFollowTheSessionAndTheCeiling) {
    struct Case {
        int width;
        int height;
        int ceiling;
        std::vector<int> levels;
        int askedHeight;
        int expectedWidth;
    };
    // Levels are the top height followed by the standard heights below it; a ceiling of 1000
    // becomes the top itself. Widths keep the session's shape: 1000 of 1440 lines gives 2560 *
    // 1000 / 1440, about 1777.8, so 1778. A ceiling of 0 means that the row sets none.
    const std::vector<Case> cases{
        {1920, 1080, 0, {1080, 900, 720, 540}, 720, 1280},
        {2560, 1440, 1000, {1000, 900, 720, 540}, 1000, 1778},
        {1366, 768, 0, {768, 720, 540}, 540, 960},
        {1280, 720, 0, {720, 540}, 5000, 1280},
    };
    for (const Case& c : cases) {
        Controller controller = make(c.width, c.height);
        if (c.ceiling != 0) controller.commitUserCeiling(c.ceiling, t0);
        EXPECT_EQ(controller.levels(), c.levels) << c.width << "x" << c.height;
        const Decision asked = controller.dimensionsForHeight(c.askedHeight, true);
        EXPECT_EQ(asked.width, c.expectedWidth) << c.width << "x" << c.height;
        // A height above the session's is cut to it, so asking for 5000 in a 1280x720 session
        // returns 1280x720.
        EXPECT_EQ(asked.height, std::min(c.askedHeight, c.height));
    }
}

TEST(GameStreamAdaptiveResolutionControllerTest, ThreeCongestedTicksStepDownAndACommitEndsTheStep) {
    Controller controller = make(1920, 1080);
    const auto decisions = congestedTicks(controller, 3, t0);
    EXPECT_FALSE(decisions[0] || decisions[1]);
    // The third congested tick decides. The next level below 1080 is 900, and 1920 * 900 / 1080
    // makes the width 1600.
    EXPECT_EQ(decisions[2], (Decision{1600, 900, true}));
    EXPECT_EQ(controller.pendingHeight(), 900);
    EXPECT_FALSE(controller.observe(true, t0 + 3s)) << "one step at a time";

    controller.commitHeight(900, t0 + 4s);
    EXPECT_EQ(controller.currentHeight(), 900);
    // These ticks run from t0 + 5s to t0 + 8s, inside the cooldown after the commit at t0 + 4s.
    // They still count as congestion, because the single tick at t0 + 12s is enough for the next
    // step.
    const auto cooling = congestedTicks(controller, 4, t0 + 5s);
    for (const auto& decision : cooling) EXPECT_FALSE(decision) << "8 s after the commit";
    EXPECT_EQ(controller.observe(true, t0 + 12s), (Decision{1280, 720, true}));
}

TEST(GameStreamAdaptiveResolutionControllerTest, TwoCongestedTicksThenACleanOneStartTheCountAgain) {
    Controller controller = make(1920, 1080);
    congestedTicks(controller, 2, t0);
    EXPECT_FALSE(controller.observe(false, t0 + 2s));
    // The clean tick wiped out the two before it; otherwise the first of these would already be
    // the third and decide.
    const auto again = congestedTicks(controller, 3, t0 + 3s);
    EXPECT_FALSE(again[0] || again[1]);
    EXPECT_TRUE(again[2]);
}

TEST(GameStreamAdaptiveResolutionControllerTest, AnUnansweredStepIsForgottenAfterFiveSecondsAndCoolsDown) {
    Controller controller = make(1920, 1080);
    ASSERT_TRUE(congestedTicks(controller, 3, t0)[2]);
    // The step was decided on the third tick, at t0 + 2s, so it reaches its 5 s limit at t0 + 7s.
    // The 8 s cooldown runs from there, which makes t0 + 14s too early and t0 + 15s the first
    // chance to ask again.
    EXPECT_FALSE(controller.observe(true, t0 + 6s));
    EXPECT_EQ(controller.pendingHeight(), 900) << "4 s old";
    EXPECT_FALSE(controller.observe(true, t0 + 7s)) << "expired now; the cooldown starts";
    EXPECT_FALSE(controller.pendingHeight());
    EXPECT_FALSE(controller.observe(true, t0 + 14s));
    EXPECT_EQ(controller.observe(true, t0 + 15s), (Decision{1600, 900, true}));
}

TEST(GameStreamAdaptiveResolutionControllerTest, ACleanPeriodStepsUpToTheUserCeiling) {
    Controller controller = make(2560, 1440);
    controller.commitUserCeiling(1000, t0);
    controller.commitHeight(900, t0);
    // The first clean tick comes at t0 + 1s, so the step up at t0 + 46s follows 45 s of clean
    // ticks.
    for (auto second = 1s; second < 46s; second += 1s) {
        EXPECT_FALSE(controller.observe(false, t0 + second)) << second.count();
    }
    EXPECT_EQ(controller.observe(false, t0 + 46s), (Decision{1778, 1000, false}));
    controller.commitHeight(1000, t0 + 47s);
    // At 1000 the user's ceiling is reached. More than two further clean minutes bring no step,
    // even though the session itself has 1440 lines.
    for (auto second = 48s; second < 200s; second += 1s) EXPECT_FALSE(controller.observe(false, t0 + second));
}

TEST(GameStreamAdaptiveResolutionControllerTest, ARejectedStepCountsOnlyForItsOwnHeight) {
    Controller controller = make(1920, 1080);
    ASSERT_TRUE(congestedTicks(controller, 3, t0)[2]);
    // The pending step is for 900, so a rejection that names 720 leaves it alone. The matching one
    // clears it, and the current height stays at 1080 because nothing was committed.
    controller.rejectPending(720, t0 + 3s);
    EXPECT_EQ(controller.pendingHeight(), 900);
    controller.rejectPending(900, t0 + 3s);
    EXPECT_FALSE(controller.pendingHeight());
    EXPECT_EQ(controller.currentHeight(), 1080);
}

TEST(GameStreamAdaptiveResolutionControllerTest, ADisabledControllerDecidesNothingAndIgnoresWhatItIsTold) {
    Controller controller = make(1920, 1080, false);
    controller.commitHeight(720, t0);
    controller.commitUserCeiling(900, t0);
    EXPECT_EQ(controller.currentHeight(), 1080);
    EXPECT_EQ(controller.ceiling(), 1080);
    // Twenty congested ticks are well past the three that make an enabled controller step down.
    for (const auto& decision : congestedTicks(controller, 20, t0)) EXPECT_FALSE(decision);
}

TEST(GameStreamAdaptiveResolutionControllerTest, SizesOutsideTheStreamAreRefused) {
    EXPECT_EQ(Controller::create(true, 0, 1080).error().message,
              QStringLiteral("sessionWidth: must be between 1 and 65535: 0"));
    EXPECT_EQ(Controller::create(true, 1920, 70000).error().message,
              QStringLiteral("sessionHeight: must be between 1 and 65535: 70000"));
    // The optional last argument is the starting height. 1200 is a valid size in itself but
    // exceeds the session's 1080 lines.
    EXPECT_EQ(Controller::create(true, 1920, 1080, 1200).error().message,
              QStringLiteral("initialHeight: must be within the launched stream: 1200"));
}

}  // namespace
}  // namespace lumaris::app
