/*
 * Drives the capture health breaker through its public calls and checks the status it reports.
 * begin_start and begin_stop hand out a token, or 0 as a refusal; the token then goes back through
 * a failure, a usable frame, an abandoned start or a finished transition. A manual clock stands in
 * for time, so back-offs of 90 and 300 seconds pass at once. Most tests walk through one sequence
 * on one thread, and a stress test mixes them all on several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "macos/capture_health_breaker.hpp"

namespace lumaris::native::macos {
namespace {

using namespace std::chrono_literals;
using State = CaptureHealthState;

constexpr std::uint32_t kWindowServer = capture_failure::kWindowServer;

class CaptureHealthBreakerTest : public ::testing::Test {
protected:
    CaptureHealthBreakerTest() { clock.set_ns(1'000'000'000); }

    // Declared before the breaker, which is built on it, so it is also destroyed after it.
    platform::ManualClock clock;
    CaptureHealthBreaker breaker{clock};

    CaptureHealthStatus status() const { return breaker.status(); }
};

TEST_F(CaptureHealthBreakerTest, AFreshBreakerIsHealthyAndLetsOneTransitionThrough) {
    const auto fresh = status();
    EXPECT_EQ(fresh.state, State::Healthy);
    EXPECT_EQ(fresh.reason, 0);
    EXPECT_EQ(fresh.remaining_ms, 0u);
    EXPECT_EQ(fresh.generation, 0u);
    EXPECT_FALSE(fresh.transition_in_flight);
    EXPECT_FALSE(fresh.orphaned_transition);

    const auto token = breaker.begin_start();
    // Tokens count up from 1 and the generation shows the latest one. Refused calls use none up:
    // the stop below gets 2 and the next start 3, despite two refusals in between.
    EXPECT_EQ(token, 1u);
    EXPECT_EQ(status().generation, 1u);
    EXPECT_TRUE(status().transition_in_flight);
    EXPECT_EQ(breaker.begin_start(), 0u) << "a second start while the first is in flight";

    breaker.report_usable_frame(token);  // frames of ordinary starts change nothing
    breaker.finish_transition(token);
    EXPECT_FALSE(status().transition_in_flight);
    EXPECT_EQ(status().state, State::Healthy);

    // Token 0 asks for a stop that belongs to no known start, so it receives a token of its own.
    const auto stop = breaker.begin_stop(0);
    EXPECT_EQ(stop, 2u);
    EXPECT_EQ(breaker.begin_start(), 0u) << "a start while a stop is in flight";
    breaker.finish_transition(stop);
    EXPECT_EQ(breaker.begin_start(), 3u);
}

// The whole cycle: first failure, back-off, probe, failed probe with the longer back-off, a
// successful probe that closes the breaker, and a fresh first failure afterwards.
TEST_F(CaptureHealthBreakerTest, BacksOffNinetyThenThreeHundredSecondsAndOneProbeClosesIt) {
    // Token 0 reports a failure that belongs to no transition; it opens the breaker all the same.
    breaker.report_failure(0, kWindowServer, false);
    EXPECT_EQ(status().state, State::Failed);
    EXPECT_EQ(status().reason, 2);
    EXPECT_EQ(status().remaining_ms, 90000u);

    clock.advance(1ns);
    EXPECT_EQ(status().remaining_ms, 90000u) << "rounded up";
    // Together with the first step this leaves 1 ns of the 90 s, which rounds up to 1 ms. Zero
    // thus means that the back-off is really over, and a start is still refused until then.
    clock.advance(90s - 2ns);
    EXPECT_EQ(status().remaining_ms, 1u);
    EXPECT_EQ(breaker.begin_start(), 0u) << "during the back-off";
    clock.advance(1ns);
    EXPECT_EQ(status().remaining_ms, 0u);

    // Expiry alone does not change the state; the first start after it becomes the probe.
    const auto probe = breaker.begin_start();
    ASSERT_NE(probe, 0u);
    EXPECT_EQ(status().state, State::Probing);
    EXPECT_EQ(breaker.begin_start(), 0u) << "one probe at a time";

    breaker.report_failure(probe, capture_failure::kFirstFrameTimedOut, false);
    EXPECT_EQ(status().state, State::Failed);
    EXPECT_EQ(status().reason, 3);
    // The second failure in a row, so the longer back-off applies.
    EXPECT_EQ(status().remaining_ms, 300000u);
    EXPECT_FALSE(status().transition_in_flight);

    clock.advance(300s);
    const auto second_probe = breaker.begin_start();
    ASSERT_NE(second_probe, 0u);
    // A frame from the probe closes the breaker at once, without waiting for finish_transition;
    // health and the transition in flight are tracked apart.
    breaker.report_usable_frame(second_probe);
    const auto closed = status();
    EXPECT_EQ(closed.state, State::Healthy);
    EXPECT_EQ(closed.reason, 0);
    EXPECT_EQ(closed.remaining_ms, 0u);
    EXPECT_TRUE(closed.transition_in_flight) << "the probe's transition still runs until it finishes";
    breaker.finish_transition(second_probe);

    breaker.report_failure(0, kWindowServer, false);
    EXPECT_EQ(status().remaining_ms, 90000u) << "counting starts again after the breaker closed";
}

TEST_F(CaptureHealthBreakerTest, AProbeThatEndsWithoutAFrameLetsTheNextStartProbeAtOnce) {
    breaker.report_failure(0, kWindowServer, false);
    clock.advance(90s);
    // The clock stands still between the rounds: an inconclusive probe returns to Failed without a
    // new back-off, so the next start may probe immediately.
    for (const bool abandon : {false, true}) {
        const auto probe = breaker.begin_start();
        ASSERT_NE(probe, 0u);
        if (abandon) {
            breaker.abandon_start(probe);
        } else {
            breaker.finish_transition(probe);
        }
        EXPECT_EQ(status().state, State::Failed);
        EXPECT_FALSE(status().transition_in_flight);
    }
    EXPECT_NE(breaker.begin_start(), 0u);
}

TEST_F(CaptureHealthBreakerTest, IgnoresReasonsOutsideTheRangeAndTokensItDoesNotKnow) {
    const auto token = breaker.begin_start();
    const auto before = status();
    // Valid reasons run from 1 to 6, so 0 and 7 test both edges. The third pair has a valid reason
    // under an unknown token, the last a bad reason without a token.
    for (const auto& [report_token, reason] :
         {std::pair<std::uint64_t, std::uint32_t>{token, 0}, {token, 7}, {token + 5, kWindowServer}, {0, 0}}) {
        breaker.report_failure(report_token, reason, false);
        const auto after = status();
        EXPECT_EQ(after.state, before.state) << report_token << " " << reason;
        EXPECT_EQ(after.generation, before.generation) << report_token << " " << reason;
    }
    breaker.finish_transition(token + 5);
    breaker.abandon_start(token + 5);
    // Finishing or abandoning with a foreign token must not release someone else's transition.
    EXPECT_TRUE(status().transition_in_flight);
}

TEST_F(CaptureHealthBreakerTest, ATokenCountsOneFailureHoweverOftenItIsReported) {
    const auto token = breaker.begin_start();
    // The last argument says the operation is still pending, which keeps the token known for the
    // second report.
    breaker.report_failure(token, capture_failure::kStartTimedOut, true);
    const auto generation = status().generation;
    clock.advance(10s);
    breaker.report_failure(token, capture_failure::kStartTimedOut, true);
    // Ten seconds have passed, so an untouched deadline would show 80000 and a second counted
    // failure 300000.
    EXPECT_EQ(status().remaining_ms, 90000u) << "not a second failure, but the deadline restarts";
    EXPECT_EQ(status().generation, generation);

    breaker.finish_transition(token);
    clock.advance(90s);
    const auto next = breaker.begin_start();
    ASSERT_NE(next, 0u);
    // Not pending this time, so the report also ends the transition and clears its token. The
    // repeat five seconds later finds no match, and the remaining time simply runs on from 300000
    // to 295000.
    breaker.report_failure(next, kWindowServer, false);
    const auto after = status();
    EXPECT_EQ(after.remaining_ms, 300000u) << "a second identity counts";
    clock.advance(5s);
    breaker.report_failure(next, kWindowServer, false);
    EXPECT_EQ(status().remaining_ms, after.remaining_ms - 5000) << "a cleared token changes nothing";
}

TEST_F(CaptureHealthBreakerTest, APendingTimeoutOrphansTheTransitionUntilItFinishes) {
    const auto token = breaker.begin_start();
    breaker.report_failure(token, capture_failure::kStartTimedOut, true);
    EXPECT_TRUE(status().transition_in_flight);
    // The start has timed out but may still complete, so it stays in flight and is marked as an
    // orphan.
    EXPECT_TRUE(status().orphaned_transition);
    breaker.finish_transition(token);
    EXPECT_FALSE(status().transition_in_flight);
    EXPECT_FALSE(status().orphaned_transition);
}

TEST_F(CaptureHealthBreakerTest, AnOrphanIsTakenOverOnceItsBackOffIsOver) {
    const auto orphan = breaker.begin_start();
    breaker.report_failure(orphan, capture_failure::kStartTimedOut, true);
    EXPECT_EQ(breaker.begin_start(), 0u);
    clock.advance(90s);

    // With the back-off over, the new start replaces the orphan under a fresh token, so an
    // operation that never completes cannot block capture for good.
    const auto probe = breaker.begin_start();
    ASSERT_NE(probe, 0u);
    EXPECT_EQ(status().state, State::Probing);
    EXPECT_FALSE(status().orphaned_transition);
    breaker.finish_transition(orphan);  // the old operation completes late: the probe is untouched
    EXPECT_TRUE(status().transition_in_flight);
    breaker.report_usable_frame(probe);
    EXPECT_EQ(status().state, State::Healthy);
}

TEST_F(CaptureHealthBreakerTest, AStopOfAnExpiredOrphanTakesItOver) {
    const auto orphan = breaker.begin_start();
    breaker.report_failure(0, capture_failure::kStoppedUnexpectedly, false);
    EXPECT_TRUE(status().orphaned_transition) << "an anonymous failure orphans what is in flight";
    clock.advance(90s);
    const auto stop = breaker.begin_stop(0);
    ASSERT_NE(stop, 0u);
    // The stop takes the orphan's place and does not continue under its token, so a late finish of
    // the old start cannot end the stop.
    EXPECT_NE(stop, orphan);
    breaker.finish_transition(stop);
    EXPECT_FALSE(status().transition_in_flight);
    EXPECT_NE(breaker.begin_start(), 0u);
}

TEST_F(CaptureHealthBreakerTest, ARefusedStopBlocksStartsUntilAStopTransitionCompletes) {
    const auto start = breaker.begin_start();
    // The refusal is remembered: a stop is still owed, and starts stay blocked after the running
    // start has finished.
    EXPECT_EQ(breaker.begin_stop(0), 0u);
    breaker.finish_transition(start);
    EXPECT_TRUE(status().transition_in_flight) << "the deferred stop keeps the transition in flight";
    EXPECT_EQ(breaker.begin_start(), 0u);

    const auto stop = breaker.begin_stop(0);
    ASSERT_NE(stop, 0u);
    EXPECT_EQ(breaker.begin_start(), 0u);
    // Completing a stop settles the one that was deferred, and starts are possible again.
    breaker.finish_transition(stop);
    EXPECT_FALSE(status().transition_in_flight);
    EXPECT_NE(breaker.begin_start(), 0u);
}

TEST_F(CaptureHealthBreakerTest, AStopRunsUnderItsStartTokenAndAFailedStopOpensTheBreaker) {
    const auto start = breaker.begin_start();
    // With the running start's own token the stop is let in and continues the same transition,
    // where begin_stop(0) would be refused.
    EXPECT_EQ(breaker.begin_stop(start), start);
    breaker.report_failure(start, capture_failure::kStopFailed, false);
    EXPECT_EQ(status().state, State::Failed);
    EXPECT_EQ(status().reason, 4);
    // The failure was not pending, so it ends the transition without a call to finish_transition.
    EXPECT_FALSE(status().transition_in_flight);
}

// Abandoning has no effect once a stop was requested or the start was orphaned. An abandoned probe
// is released, but the breaker goes back to Failed, as no frame has shown that capture works.
TEST_F(CaptureHealthBreakerTest, AbandoningOnlyHandsBackAPlainStartInFlight) {
    const auto start = breaker.begin_start();
    breaker.begin_stop(start);
    breaker.abandon_start(start);
    EXPECT_TRUE(status().transition_in_flight) << "a stop was requested";
    breaker.finish_transition(start);

    const auto orphan = breaker.begin_start();
    breaker.report_failure(orphan, capture_failure::kStartTimedOut, true);
    breaker.abandon_start(orphan);
    EXPECT_TRUE(status().orphaned_transition) << "an orphan may still complete";

    breaker.finish_transition(orphan);
    clock.advance(90s);
    const auto probe = breaker.begin_start();
    breaker.abandon_start(probe);
    EXPECT_FALSE(status().transition_in_flight);
    EXPECT_EQ(status().state, State::Failed);
}

TEST(CaptureHealthTokens, WrapFromTheLargestValueToOne) {
    platform::ManualClock clock;
    // Seeded one below the maximum, so the first token is the largest value. The next must skip 0,
    // which would read as a refusal.
    CaptureHealthBreaker breaker(clock, std::numeric_limits<std::uint64_t>::max() - 1);
    const auto last = breaker.begin_start();
    EXPECT_EQ(last, std::numeric_limits<std::uint64_t>::max());
    breaker.finish_transition(last);
    EXPECT_EQ(breaker.begin_start(), 1u);
}

TEST(CaptureHealthTime, AFailingClockCountsAsTimeZeroAndAFarDeadlineSaturates) {
    platform::ManualClock clock;
    CaptureHealthBreaker breaker(clock);
    // From here the clock gives no reading; failure and status both count from zero, which leaves
    // the full 90 s.
    clock.set(std::nullopt);
    breaker.report_failure(0, kWindowServer, false);
    EXPECT_EQ(breaker.status().remaining_ms, 90000u);

    clock.set(platform::ClockReading{std::numeric_limits<std::int64_t>::max(), 0});
    breaker.report_failure(0, kWindowServer, false);
    // Current time and deadline meet at the same largest value, so nothing remains; an overflowing
    // sum would have wrapped instead.
    EXPECT_EQ(breaker.status().remaining_ms, 0u) << "the deadline saturates at the clock's own end";
}

// Threads start, stop, fail, orphan and probe at random against a moving clock. The breaker must
// keep its invariants in every status read and must not be wedged afterwards.
TEST(CaptureHealthStress, ConcurrentTransitionsKeepTheInvariantsAndLeaveNoWedge) {
    platform::ManualClock clock;
    CaptureHealthBreaker breaker(clock);
    std::atomic<bool> running{true};
    std::atomic<int> violations{0};
    std::atomic<int> granted{0};

    // Moves time in steps of 30 s, so a 90 s back-off passes in three rounds and a 300 s one in
    // ten, while the workers keep calling.
    std::thread time_and_status([&] {
        std::uint64_t last_generation = 0;
        while (running.load()) {
            clock.advance(30s);
            const auto current = breaker.status();
            // All conditions are tested on one status, so fields from two different moments would
            // show as a violation. The generation may not go back, a healthy breaker has no reason
            // or remaining time, and an orphan implies a transition in flight.
            const bool consistent =
                current.generation >= last_generation && current.remaining_ms <= 300000 &&
                (current.state != State::Healthy || (current.reason == 0 && current.remaining_ms == 0)) &&
                (!current.orphaned_transition || current.transition_in_flight) && current.reason >= 0 &&
                current.reason <= 6;
            if (!consistent) violations.fetch_add(1);
            last_generation = current.generation;
        }
    });

    constexpr int kWorkers = 4;
    constexpr int kGrantedStarts = 5000;
    constexpr int kEnoughStarts = 100;
    // Three seconds of stress, stretched on a busy machine until enough starts got through; the
    // last limit only ends a wedged breaker's run.
    const auto started = std::chrono::steady_clock::now();
    // After four seconds, for example, 60 granted starts mean going on and 100 mean stopping; 5000
    // end the run even before three seconds are up.
    const auto keep_going = [&] {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        const int done = granted.load();
        return done < kGrantedStarts && (elapsed < 3s || (done < kEnoughStarts && elapsed < 120s));
    };
    std::vector<std::thread> workers;
    for (int worker = 0; worker < kWorkers; ++worker) {
        workers.emplace_back([&, worker] {
            // A fixed seed per worker repeats its random numbers from run to run; only the
            // interleaving of the threads varies.
            std::mt19937 random(static_cast<std::uint32_t>(worker));
            while (keep_going()) {
                const auto start = breaker.begin_start();
                if (start == 0) {
                    // Now and then a refused worker tries a stop, because a stop deferred earlier
                    // blocks starts until some stop completes.
                    if (random() % 8 == 0) breaker.finish_transition(breaker.begin_stop(0));
                    continue;
                }
                granted.fetch_add(1);
                // Half of the draws, 4 to 7, fall to the default and report a frame, so the
                // breaker keeps closing again amid the failures.
                switch (random() % 8) {
                    case 0:
                        breaker.report_failure(start, 1 + random() % 6, false);
                        break;
                    case 1:
                        breaker.report_failure(start, capture_failure::kStartTimedOut, true);
                        break;
                    case 2:
                        breaker.abandon_start(start);
                        break;
                    case 3:
                        breaker.report_failure(0, capture_failure::kStoppedUnexpectedly, false);
                        break;
                    default:
                        breaker.report_usable_frame(start);
                        break;
                }
                // The stop may come back with the start's token, with a new one or with 0,
                // depending on what happened to the start; so both tokens are finished.
                const auto stop = breaker.begin_stop(start);
                breaker.finish_transition(start);
                breaker.finish_transition(stop);
            }
        });
    }
    // The workers end first, since they depend on the moving clock for back-offs to run out; only
    // then is the clock thread told to stop.
    for (auto& worker : workers) worker.join();
    running.store(false);
    time_and_status.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_GE(granted.load(), kEnoughStarts) << "too few starts got through to exercise the breaker";

    // One second more than the longest back-off. The stop below settles any deferred one, so a
    // refused start can only mean a stuck breaker.
    clock.advance(301s);
    breaker.finish_transition(breaker.begin_stop(0));
    const auto probe = breaker.begin_start();
    ASSERT_NE(probe, 0u) << "the breaker is wedged";
    breaker.report_usable_frame(probe);
    breaker.finish_transition(probe);
    const auto final_status = breaker.status();
    EXPECT_EQ(final_status.state, State::Healthy);
    EXPECT_FALSE(final_status.transition_in_flight);
}

TEST_F(CaptureHealthBreakerTest, AStartCanWaitForTheTransitionInFlightButNotForAnOpenBreaker) {
    int runs = 0;
    // True means the callback was accepted, whether it has run already or will run when the
    // transition ends.
    EXPECT_TRUE(breaker.when_transitions_settle([&] { ++runs; }));
    EXPECT_EQ(runs, 1) << "nothing in flight: at once";

    const auto stop = breaker.begin_stop(0);
    EXPECT_TRUE(breaker.when_transitions_settle([&] { ++runs; }));
    EXPECT_TRUE(breaker.when_transitions_settle([&] { ++runs; }));
    breaker.finish_transition(stop + 1);
    EXPECT_EQ(runs, 1) << "another token ends nothing";
    breaker.finish_transition(stop);
    // Both waiting callbacks run on the one finish, which takes the count from 1 to 3.
    EXPECT_EQ(runs, 3);
    EXPECT_NE(breaker.begin_start(), 0u);

    // The start above was granted inside the check, so its token is read back from the generation.
    const auto start = status().generation;
    EXPECT_TRUE(breaker.when_transitions_settle([&] { ++runs; }));
    // Although the transition stays in flight as an orphan, the waiter runs now and does not sit
    // out the back-off.
    breaker.report_failure(start, kWindowServer, true);
    EXPECT_EQ(runs, 4) << "a failure opens the breaker and lets the waiter find out";
    // With the breaker open the callback is refused and dropped, so the count stays at 4.
    EXPECT_FALSE(breaker.when_transitions_settle([&] { ++runs; }));
    EXPECT_EQ(runs, 4);
}

}  // namespace
}  // namespace lumaris::native::macos
