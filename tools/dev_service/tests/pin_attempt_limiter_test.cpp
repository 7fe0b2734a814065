/*
 * Tests the lockout after wrong PINs with a clock that the test moves by hand, so minutes of
 * lockout take no real time. Lockouts belong to a pair of device and requesting account.
 */
#include <gtest/gtest.h>

#include "pin_attempt_limiter.hpp"

namespace lumaris::dev_service {
namespace {

using namespace std::chrono_literals;

TEST(PinAttemptLimiter, LocksAnAccountOutOfADeviceAfterFiveWrongPinsForThirtySecondsThenTwiceAsLong) {
    std::chrono::steady_clock::time_point now{};
    // The clock reads `now` by reference, so each `now +=` below moves the limiter's time.
    PinAttemptLimiter limiter([&] { return now; });
    const QString device = QStringLiteral("studio");
    const QString guesser = QStringLiteral("guesser");
    const auto lockedFor = [&] { return limiter.lockedFor(device, guesser); };
    const auto wrongRound = [&] {
        for (int n = 0; n < PinAttemptLimiter::kTriesPerRound; ++n) {
            // Checked before every try, so a lockout that comes too early fails here.
            EXPECT_FALSE(lockedFor()) << "try " << n;
            limiter.recordWrongPin(device, guesser);
        }
    };

    wrongRound();
    EXPECT_EQ(lockedFor(), 30s);
    EXPECT_FALSE(limiter.lockedFor(QStringLiteral("other"), guesser)) << "the limit is per device";
    EXPECT_FALSE(limiter.lockedFor(device, QStringLiteral("friend"))) << "and per requesting account";
    now += 29s;
    EXPECT_EQ(lockedFor(), 1s);
    now += 1s;
    // The lockout ends at exactly 30 seconds, not just after.
    EXPECT_FALSE(lockedFor());

    wrongRound();
    EXPECT_EQ(lockedFor(), 60s);
    now += 60s;
    wrongRound();
    EXPECT_EQ(lockedFor(), 120s);

    // Another account's right PIN leaves the guesser's count alone.
    limiter.recordRightPin(device, QStringLiteral("friend"));
    EXPECT_EQ(lockedFor(), 120s);

    // The right PIN starts over: five tries again, and the first lockout is short again.
    now += 120s;
    // Leaves one wrong try for the right PIN to erase. If it still counted, the next round would
    // be locked one try early.
    limiter.recordWrongPin(device, guesser);
    limiter.recordRightPin(device, guesser);
    wrongRound();
    EXPECT_EQ(lockedFor(), 30s);
}

}  // namespace
}  // namespace lumaris::dev_service
