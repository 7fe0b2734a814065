/*
 * Checks two calculations against tables of inputs and expected results: clamping a bitrate and
 * frame rate to a tier, and choosing between default and saved quality for a connection. Results
 * are compared as whole structs, and SCOPED_TRACE identifies the failing row while the loop runs
 * on.
 */
#include <gtest/gtest.h>

#include "core/remote_quality_rates.hpp"
#include "core/webrtc_connection_quality_plan.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

TEST(RemoteQualityRates, ClampIntoTheTierLimits) {
    struct Case {
        std::int64_t bitrate;
        std::int64_t fps;
        bool extended;
        RemoteQualityRates expected;
    };
    // The standard tier ends at 100000 kbps and 120 fps, the extended one at 200000 and 240. So
    // 150000 at 144 becomes 100000 at 120 in the first and stays unchanged in the second.
    const Case cases[] = {
        {500, 0, false, {1000, 1}},         {250000, 300, true, {200000, 240}}, {150000, 144, false, {100000, 120}},
        {150000, 144, true, {150000, 144}}, {20000, 60, false, {20000, 60}},    {-5, -5, true, {1000, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bitrate << " kbps at " << c.fps << " fps, extended " << c.extended);
        EXPECT_EQ(normalizeRemoteQualityRates(c.bitrate, c.fps, c.extended), c.expected);
    }
}

TEST(WebRtcConnectionQualityPlan, DefaultSettingsStartFromPresetFourOthersRestoreWhatWasSaved) {
    struct Case {
        const char* name;
        std::int64_t bitrate;
        std::int64_t fps;
        std::optional<int> height;
        QString resolution;
        std::optional<int> width;
        WebRtcConnectionQualityPlan expected;
    };
    // Only the first row starts from the default and gets 20000 instead of its 10000 kbps.
    // Changing just the frame rate to 30 is enough to restore the saved values, which still pass
    // through the standard tier's limits.
    const Case cases[] = {
        {"defaults",
         10000,
         60,
         std::nullopt,
         QStringLiteral("Native"),
         std::nullopt,
         {true, false, {std::nullopt, 0, 20000, 60}}},
        {"native at 30 fps",
         10000,
         30,
         std::nullopt,
         QStringLiteral("Native"),
         std::nullopt,
         {false, true, {std::nullopt, 0, 10000, 30}}},
        {"a named size", 10000, 60, 1080, QStringLiteral("1080p"), 1920, {false, true, {1920, 1080, 10000, 60}}},
        {"beyond the standard tier",
         150000,
         144,
         1440,
         QStringLiteral("1440p"),
         2560,
         {false, true, {2560, 1440, 100000, 120}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WebRtcConnectionQualityPlan plan =
            planWebRtcConnectionQuality(c.bitrate, c.fps, c.height, c.resolution, c.width);
        EXPECT_EQ(plan, c.expected);
        // Exactly one of the two flags must be set, whatever the row expects.
        EXPECT_NE(plan.startsFromDefault, plan.restoresSavedQuality);
    }
}

}  // namespace
}  // namespace lumaris::app
