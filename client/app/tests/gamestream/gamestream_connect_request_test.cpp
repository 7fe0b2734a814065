/*
 * Runs a table of requested rates through negotiateGameStreamRates and checks the resulting plan,
 * then whether describeNegotiatedBitrate has a line to log for it.
 */
#include <gtest/gtest.h>

#include "gamestream/gamestream_connect_request.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

TEST(GameStreamRatePlan, TargetsAreRaisedToTheStartAndCappedAtTheMaximum) {
    struct Case {
        int target;
        int initial;
        int targetFps;
        int initialFps;
        int negotiatedKbps;
        int negotiatedFps;
        bool logged;
    };
    // The last row takes both steps: a target of 50000 is raised to the start of 300000, then
    // capped at 200000; 60 fps is raised to 250, then capped at 240.
    const Case cases[] = {
        {250000, 20000, 60, 60, 200000, 60, false},  {10000, 20000, 30, 60, 20000, 60, true},
        {20000, 20000, 300, 60, 20000, 240, false},  {0, 500, 120, 30, 500, 120, true},
        {50000, 300000, 60, 250, 200000, 240, true},
    };
    for (const Case& c : cases) {
        const GameStreamConnectRequest request{.targetBitrateKbps = c.target,
                                               .targetFps = c.targetFps,
                                               .initialBitrateKbps = c.initial,
                                               .initialFps = c.initialFps};
        const GameStreamRatePlan plan = negotiateGameStreamRates(request);
        EXPECT_EQ(plan.targetBitrateKbps, c.negotiatedKbps) << c.target << " from " << c.initial;
        EXPECT_EQ(plan.targetFps, c.negotiatedFps) << c.targetFps << " from " << c.initialFps;
        // The launch rate stays uncapped: 250 remains 250 while the target stops at 240.
        EXPECT_EQ(plan.launchFps, c.initialFps);
        // A cap alone gives no line (250000 cut to 200000); a target raised to the start does.
        EXPECT_EQ(describeNegotiatedBitrate(plan, GsVideoCodec::H264).has_value(), c.logged) << c.target;
    }
}

}  // namespace
}  // namespace lumaris::app
