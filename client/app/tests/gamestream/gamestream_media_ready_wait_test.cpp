/*
 * Replays scripted orders of events against awaitGameStreamMediaReadyWithReturnPathRetry and
 * checks its verdict and the number of resends. A case starts the wait with three unsettled
 * results, for the first attempt, the sharing of the return path and the resend, and then settles
 * them one event at a time. The wait has to be settled by the last event of its row.
 */
#include <gtest/gtest.h>

#include "gamestream/gamestream_media_ready_wait.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

enum class Step { Attempt, Shared, Resent, Retire, Stale };

// The value is what the step's result settles with; Retire and Stale do not read it.
struct Event {
    Step step;
    bool value = false;
};

struct WaitCase {
    const char* name;
    std::vector<Event> events;
    bool expected;
    int resends;
};

TEST(GameStreamMediaReadyWaitTest, TheReturnPathEarnsExactlyOneMoreAttempt) {
    // A failed attempt is not final while the sharing is still open: a return path then earns a
    // resend, whose answer decides, and no return path ends the wait with false. Retirement alone
    // ends it too, with no result settled.
    const std::vector<WaitCase> cases = {
        {"acknowledged at once", {{Step::Attempt, true}}, true, 0},
        {"acknowledged before the sharing failed", {{Step::Attempt, true}, {Step::Shared, false}}, true, 0},
        {"failed, then a return path", {{Step::Attempt, false}, {Step::Shared, true}, {Step::Resent, true}}, true, 1},
        {"failed, then no return path", {{Step::Attempt, false}, {Step::Shared, false}}, false, 0},
        {"return path first", {{Step::Shared, true}, {Step::Resent, true}}, true, 1},
        {"return path first, the attempt then too",
         {{Step::Shared, true}, {Step::Attempt, true}, {Step::Resent, true}},
         true,
         1},
        {"the one retry fails", {{Step::Shared, true}, {Step::Resent, false}}, false, 1},
        {"no return path, then acknowledged", {{Step::Shared, false}, {Step::Attempt, true}}, true, 0},
        {"no return path, then failed", {{Step::Shared, false}, {Step::Attempt, false}}, false, 0},
        {"retired", {{Step::Retire}}, false, 0},
        {"retired while the retry runs", {{Step::Attempt, false}, {Step::Shared, true}, {Step::Retire}}, false, 1},
        {"stale by the first answer", {{Step::Stale}, {Step::Attempt, true}}, false, 0},
        {"stale by the retry's answer", {{Step::Shared, true}, {Step::Stale}, {Step::Resent, true}}, false, 1},
    };
    for (const WaitCase& c : cases) {
        const auto retired = std::make_shared<AsyncEvent>();
        const auto attempt = std::make_shared<AsyncResult<bool>>();
        const auto shared = std::make_shared<AsyncResult<bool>>();
        const auto resent = std::make_shared<AsyncResult<bool>>();
        // Clearing this wakes nothing by itself, so each stale row goes on with an answer, at
        // which the wait must notice that it is out of date.
        bool current = true;
        int resends = 0;
        const testing::TaskProbe<bool> wait(awaitGameStreamMediaReadyWithReturnPathRetry(
            retired, attempt, [&current] { return current; },
            [&] {
                // Every call hands out the same result, so a second resend would show in this
                // count alone.
                ++resends;
                return resent;
            },
            shared));
        for (const Event& event : c.events) {
            switch (event.step) {
                case Step::Attempt:
                    attempt->settle(event.value);
                    break;
                case Step::Shared:
                    shared->settle(event.value);
                    break;
                case Step::Resent:
                    resent->settle(event.value);
                    break;
                case Step::Retire:
                    retired->set();
                    break;
                case Step::Stale:
                    current = false;
                    break;
            }
        }
        ASSERT_TRUE(wait.settled()) << c.name;
        EXPECT_EQ(wait.value(), c.expected) << c.name;
        EXPECT_EQ(resends, c.resends) << c.name;
    }
}

}  // namespace
}  // namespace lumaris::app
