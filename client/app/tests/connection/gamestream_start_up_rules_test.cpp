/*
 * Checks the values a stream launch starts from: frame rates and bitrates, the wait for the first
 * frame, whether the route counts as public, and the picture size. Each rule is a function of its
 * arguments, so the cases are tables of inputs and results.
 */
#include <gtest/gtest.h>

#include "connection/gamestream_start_up_rules.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;

TEST(GameStreamStartUpRulesTest, LaunchRatesAreClampedAndNeverStartAboveTheTarget) {
    struct Case {
        const char* name;
        DeviceInfo target;
        GameStreamLaunchRates expected;
    };
    // Expected rates begin with the target fps, then the starting fps. A target of 240 is cut to
    // 120 and the unset start follows it; a start of 0 is raised to 1. In the last row, a start of
    // 90 comes down to the target of 30.
    const Case cases[] = {
        {"settings", {}, {60, 60, 10000, 10000}},
        {"240 fps target", {.gameStreamTargetFps = 240}, {120, 120, 10000, 10000}},
        {"0 fps start", {.gameStreamInitialFps = 0}, {60, 1, 10000, 10000}},
        {"200000 kbit/s target", {.gameStreamTargetBitrateKbps = 200000}, {60, 60, 100000, 100000}},
        {"start above target",
         {.gameStreamInitialBitrateKbps = 9000,
          .gameStreamTargetBitrateKbps = 4000,
          .gameStreamInitialFps = 90,
          .gameStreamTargetFps = 30},
         {30, 30, 4000, 4000}},
    };
    // Default settings fill in whatever the device leaves unset, here 60 fps and 10000 kbit/s.
    for (const Case& c : cases) EXPECT_EQ(gameStreamLaunchRates(c.target, AppSettings{}), c.expected) << c.name;
}

TEST(GameStreamStartUpRulesTest, TheFirstFrameMayTakeLongerOverPublicUdp) {
    EXPECT_EQ(gameStreamFirstFrameTimeout(false), 19s);
    EXPECT_EQ(gameStreamFirstFrameTimeout(true), 21s);

    struct Case {
        DeviceInfo target;
        bool publicRoute;
    };
    // Signaling makes a private address count as public. In the fourth row the private UDP target
    // outweighs the public localIp. A host name is not a public address.
    const Case cases[] = {
        {{.localIp = QStringLiteral("192.168.1.20")}, false},
        {{.localIp = QStringLiteral("203.0.113.9")}, true},
        {{.localIp = QStringLiteral("192.168.1.20"), .gameStreamControlViaSignaling = true}, true},
        {{.localIp = QStringLiteral("203.0.113.9"),
          .gameStreamUdpTargets = {{QStringLiteral("10.0.0.5"), 47998, 48000, 47999}}},
         false},
        {{.localIp = QStringLiteral("host.example")}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isPublicGameStreamLaunchRoute(c.target), c.publicRoute) << c.target.localIp->toStdString();
    }
}

TEST(GameStreamStartUpRulesTest, LaunchDimensionsFollowTheSetting) {
    // Differs from 1920x1080, so a result shows whether the native size or the fallback was used.
    const GameStreamVideoDimensions native{3024, 1964};
    EXPECT_EQ(resolveGameStreamLaunchDimensions(native, QStringLiteral("1080p")),
              (GameStreamVideoDimensions{1920, 1080}));
    EXPECT_EQ(resolveGameStreamLaunchDimensions(native, QStringLiteral("Native")), native);
    EXPECT_EQ(resolveGameStreamLaunchDimensions(std::nullopt, QStringLiteral("Native")),
              (GameStreamVideoDimensions{1920, 1080}));
    // An unknown setting falls back to 1080p, not to the native size.
    EXPECT_EQ(resolveGameStreamLaunchDimensions(native, QStringLiteral("8K")), (GameStreamVideoDimensions{1920, 1080}));
}

}  // namespace
}  // namespace lumaris::app
