/*
 * Checks how clock readings in seconds and nanoseconds become one unsigned 64-bit count, and that
 * the manual clock moves by exactly what a test asks. The system clock is held just to being above
 * zero and not going backwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "monotonic_clock.hpp"

namespace lumaris::platform {
namespace {

using namespace std::chrono_literals;

TEST(MonotonicClock, ReadingsBecomeNanosecondsThatNeverWrap) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    constexpr auto kMaxSeconds = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::optional<ClockReading> reading;
        std::uint64_t nanoseconds;
    };
    // A missing or negative reading gives 0, and one too large stays at the maximum. That maximum
    // is 18'446'744'073 s and 709'551'615 ns, so the last three cases sit on, above and below it.
    const Case cases[] = {
        {ClockReading{2, 500}, 2'000'000'500},
        {std::nullopt, 0},
        {ClockReading{-1, 0}, 0},
        {ClockReading{0, -1}, 0},
        {ClockReading{kMaxSeconds, 0}, kMax},
        {ClockReading{18'446'744'073, 709'551'615}, kMax},
        {ClockReading{18'446'744'073, 709'551'616}, kMax},
        {ClockReading{18'446'744'073, 709'551'614}, kMax - 1},
    };
    ManualClock clock;
    for (const auto& c : cases) {
        clock.set(c.reading);
        EXPECT_EQ(clock.now_ns(), c.nanoseconds);
    }
}

TEST(MonotonicClock, AManualClockMovesOnlyWhenDriven) {
    ManualClock clock;
    EXPECT_EQ(clock.now_ns(), 0u);
    clock.advance(1500ms);
    clock.advance(600ms);
    EXPECT_EQ(clock.now_ns(), 2'100'000'000u);
    clock.set_ns(5);
    // A negative step moves the manual clock back: 5 - 3 = 2.
    clock.advance(-3ns);
    EXPECT_EQ(clock.now_ns(), 2u);

    const SystemMonotonicClock system;
    const auto first = system.now_ns();
    EXPECT_GT(first, 0u);
    EXPECT_GE(system.now_ns(), first);
}

}  // namespace
}  // namespace lumaris::platform
