#include <gtest/gtest.h>

#include "pin_attempt_limiter.hpp"

namespace lumaris::dev_service {
namespace {

using namespace std::chrono_literals;

TEST(PinAttemptLimiter, LocksADeviceAfterFiveWrongPinsForThirtySecondsThenTwiceAsLong) {
    std::chrono::steady_clock::time_point now{};
    PinAttemptLimiter limiter([&] { return now; });
    const QString device = QStringLiteral("studio");
    const auto wrongRound = [&] {
        for (int n = 0; n < PinAttemptLimiter::kTriesPerRound; ++n) {
            EXPECT_FALSE(limiter.lockedFor(device)) << "try " << n;
            limiter.recordWrongPin(device);
        }
    };

    wrongRound();
    EXPECT_EQ(limiter.lockedFor(device), 30s);
    EXPECT_FALSE(limiter.lockedFor(QStringLiteral("other"))) << "the limit is per device";
    now += 29s;
    EXPECT_EQ(limiter.lockedFor(device), 1s);
    now += 1s;
    EXPECT_FALSE(limiter.lockedFor(device));

    wrongRound();
    EXPECT_EQ(limiter.lockedFor(device), 60s);
    now += 60s;
    wrongRound();
    EXPECT_EQ(limiter.lockedFor(device), 120s);

    // The right PIN starts over: five tries again, and the first lockout is short again.
    now += 120s;
    limiter.recordWrongPin(device);
    limiter.recordRightPin(device);
    wrongRound();
    EXPECT_EQ(limiter.lockedFor(device), 30s);
}

}  // namespace
}  // namespace lumaris::dev_service
