/*
 * Checks how the service keeps a Mac awake, using a recording power manager that lists what is
 * held, counts calls and can be told to fail the next one. PowerAssertions remembers what it
 * created between calls, so repeated keeps and clears must not pile up, and a failure must leave
 * its record in step with the system. The later tests go through the C exports, which share one
 * process-wide state and act on whichever recording platform is installed, and also cover display
 * sleep and permission queries.
 */
#include <gtest/gtest.h>

#include "lumaris_native_permissions.h"
#include "macos/power_assertions.hpp"
#include "support/recording_platform.hpp"

namespace lumaris::native::macos {
namespace {

using platform::AssertionKind;
using platform::RecordingPowerManagement;
using Call = RecordingPowerManagement::Call;

// Stands for an ordinary failure, after which the assertion still exists. The not-found and
// bad-argument statuses are treated differently on release.
constexpr platform::PowerStatus kGeneralError = static_cast<platform::PowerStatus>(0xE00002BC);

class PowerAssertionsTest : public ::testing::Test {
protected:
    RecordingPowerManagement power;
    PowerAssertions assertions;

    // Counts by kind because an active session holds two assertions at once, and a plain total
    // would not show which one survived.
    std::size_t held(AssertionKind kind) const {
        std::size_t count = 0;
        for (const auto& assertion : power.held()) count += assertion.kind == kind ? 1 : 0;
        return count;
    }
};

TEST_F(PowerAssertionsTest, HostReachabilityIsHeldOnceAndReleasedOnce) {
    EXPECT_EQ(assertions.set_host_waiting(true, power), 0);
    EXPECT_EQ(assertions.set_host_waiting(true, power), 0);
    ASSERT_EQ(power.held().size(), 1u);
    const auto assertion = power.held().front();
    EXPECT_EQ(assertion.kind, AssertionKind::PreventUserIdleSystemSleep);
    EXPECT_EQ(assertion.level, 255u);
    EXPECT_EQ(assertion.name, "Lumaris Remote host availability");
    // The second keep succeeded without asking the system again. Another creation would leave an
    // assertion whose identifier nobody remembers.
    EXPECT_EQ(power.calls(Call::Create), 1u);

    EXPECT_EQ(assertions.set_host_waiting(false, power), 0);
    EXPECT_TRUE(power.held().empty());
    EXPECT_EQ(assertions.set_host_waiting(false, power), 0);
    EXPECT_EQ(power.calls(Call::Release), 1u) << "a second clear has nothing to release";
}

TEST_F(PowerAssertionsTest, AnActiveSessionHoldsTheDisplayAndRenewsUserActivity) {
    EXPECT_EQ(assertions.set_session_active(false, power), 0) << "nothing held";
    EXPECT_EQ(power.calls(Call::Release), 0u);

    // The two halves of a session behave differently on the second keep: the display assertion is
    // left as it is, while user activity is declared again, because such a declaration wears off
    // with time.
    EXPECT_EQ(assertions.set_session_active(true, power), 0);
    EXPECT_EQ(assertions.set_session_active(true, power), 0);
    EXPECT_EQ(held(AssertionKind::PreventUserIdleDisplaySleep), 1u);
    ASSERT_EQ(held(AssertionKind::RemoteUserActivity), 1u);
    for (const auto& assertion : power.held()) {
        if (assertion.kind == AssertionKind::PreventUserIdleDisplaySleep) {
            EXPECT_EQ(assertion.name, "Lumaris Remote active session");
        } else {
            EXPECT_EQ(assertion.name, "Lumaris Remote incoming connection");
            EXPECT_EQ(assertion.declarations, 2u) << "the second keep renews the same declaration";
        }
    }

    EXPECT_EQ(assertions.set_session_active(false, power), 0);
    EXPECT_TRUE(power.held().empty());
}

TEST_F(PowerAssertionsTest, AFailedCreationHoldsNothingAndTheNextKeepTriesAgain) {
    power.fail_next(Call::Create, kGeneralError);
    EXPECT_EQ(assertions.set_host_waiting(true, power), kGeneralError);
    EXPECT_TRUE(power.held().empty());
    // The armed failure hits a single call, so this keep shows that the failed one left no
    // identifier behind that would make it skip the creation.
    EXPECT_EQ(assertions.set_host_waiting(true, power), 0);
    EXPECT_EQ(power.held().size(), 1u);

    power.fail_next(Call::Create, kGeneralError);
    EXPECT_EQ(assertions.set_session_active(true, power), kGeneralError);
    // The display assertion is created first, and its failure ends the call before user activity
    // is declared.
    EXPECT_EQ(power.calls(Call::DeclareUserActivity), 0u);
}

TEST_F(PowerAssertionsTest, AReleaseThatFailsKeepsTheAssertionForTheNextClear) {
    ASSERT_EQ(assertions.set_host_waiting(true, power), 0);
    power.fail_next(Call::Release, kGeneralError);
    EXPECT_EQ(assertions.set_host_waiting(false, power), kGeneralError);
    // The identifier must survive a failed release, since without it the next clear would have
    // nothing to release and the Mac would stay awake.
    EXPECT_EQ(power.held().size(), 1u);
    EXPECT_EQ(assertions.set_host_waiting(false, power), 0);
    EXPECT_TRUE(power.held().empty());
}

// Both statuses mean the identifier is of no more use. The caller still gets the status once, but
// the identifier is dropped, so the next clear returns 0 without another release call. Keeping it
// would make later clears fail again and again.
TEST_F(PowerAssertionsTest, AnAssertionTheSystemNoLongerKnowsCountsAsReleased) {
    for (const auto status : {platform::kPowerNotFound, platform::kPowerBadArgument}) {
        ASSERT_EQ(assertions.set_host_waiting(true, power), 0);
        power.fail_next(Call::Release, status);
        EXPECT_EQ(assertions.set_host_waiting(false, power), status);
        const auto releases = power.calls(Call::Release);
        EXPECT_EQ(assertions.set_host_waiting(false, power), 0);
        EXPECT_EQ(power.calls(Call::Release), releases) << "the identifier was cleared";
        // The recorder still lists the assertion, because its release was made to fail. Removing
        // it here lets the next round start with nothing held.
        power.release_assertion(power.held().front().id);
    }
}

// A keep that fails must not leave behind what it has just created, yet it must not take away what
// an earlier keep established.
TEST_F(PowerAssertionsTest, AFailedDeclarationUndoesOnlyTheDisplayAssertionOfThatCall) {
    power.fail_next(Call::DeclareUserActivity, kGeneralError);
    EXPECT_EQ(assertions.set_session_active(true, power), kGeneralError);
    EXPECT_TRUE(power.held().empty());

    ASSERT_EQ(assertions.set_session_active(true, power), 0);
    // The display assertion dates from the successful keep above, so this failure leaves it in
    // place: the session is still active.
    power.fail_next(Call::DeclareUserActivity, kGeneralError);
    EXPECT_EQ(assertions.set_session_active(true, power), kGeneralError);
    EXPECT_EQ(held(AssertionKind::PreventUserIdleDisplaySleep), 1u) << "made by an earlier call";
}

TEST_F(PowerAssertionsTest, ClearingTheSessionReportsTheFirstFailedRelease) {
    ASSERT_EQ(assertions.set_session_active(true, power), 0);
    // The failure hits the first release, which is the display's. Stopping there would strand the
    // user activity, so the second release runs too, and the caller gets the first error. The
    // display's identifier is kept, and the next clear finishes the job.
    power.fail_next(Call::Release, kGeneralError);
    EXPECT_EQ(assertions.set_session_active(false, power), kGeneralError);
    EXPECT_EQ(held(AssertionKind::PreventUserIdleDisplaySleep), 1u);
    EXPECT_EQ(held(AssertionKind::RemoteUserActivity), 0u) << "the second release still ran";
    EXPECT_EQ(assertions.set_session_active(false, power), 0);
    EXPECT_TRUE(power.held().empty());
}

// The exports act on the process's assertions through its platform.
TEST(PowerExports, KeepAndClearThroughTheCInterface) {
    testing::RecordingPlatform platform;
    // The exports' state outlives a single test, so anything still held is cleared before counting
    // starts. The platform comes first so that these calls already reach the recorder.
    lumaris_clear_host_reachable();
    lumaris_clear_display_active();

    EXPECT_EQ(lumaris_keep_host_reachable(), 0);
    EXPECT_EQ(lumaris_set_remote_display_active(7), 0);
    // One assertion for host reachability and two for the active display. Passing 0 takes back
    // those two and leaves the host's.
    EXPECT_EQ(platform.power->held().size(), 3u);
    EXPECT_EQ(lumaris_set_remote_display_active(0), 0);
    EXPECT_EQ(platform.power->held().size(), 1u);
    EXPECT_EQ(lumaris_keep_display_active(), 0);
    EXPECT_EQ(lumaris_clear_display_active(), 0);
    EXPECT_EQ(lumaris_clear_host_reachable(), 0);
    EXPECT_TRUE(platform.power->held().empty());
}

TEST(DisplaySleepExport, ReadsTheMainDisplay) {
    testing::RecordingPlatform platform;
    // The second argument names the main display, here 5. Display 4 falling asleep must therefore
    // not change the answer.
    platform.displays->set_displays({{.id = 4}, {.id = 5}}, 5);
    EXPECT_EQ(lumaris_display_is_asleep(), 0);
    platform.displays->set_asleep(4, true);
    EXPECT_EQ(lumaris_display_is_asleep(), 0);
    platform.displays->set_asleep(5, true);
    EXPECT_EQ(lumaris_display_is_asleep(), 1);
}

TEST(PermissionExports, StatusNeverPromptsAndRequestsAskWhenDenied) {
    testing::RecordingPlatform platform;
    EXPECT_EQ(lumaris_screen_capture_permission_status(), 1);
    EXPECT_EQ(lumaris_input_permission_status(), 1);
    EXPECT_EQ(lumaris_request_screen_capture_permission(), 1);
    EXPECT_EQ(lumaris_request_input_permission(), 1);

    // Until here both permissions were granted, so the requests returned 1 at once.
    platform.permissions->set_screen_capture_granted(false);
    platform.permissions->set_accessibility_trusted(false);
    EXPECT_EQ(lumaris_screen_capture_permission_status(), 0);
    EXPECT_EQ(lumaris_input_permission_status(), 0);
    EXPECT_EQ(platform.permissions->prompts_shown(), 0u);
    EXPECT_EQ(lumaris_request_screen_capture_permission(), 0);
    EXPECT_EQ(lumaris_request_input_permission(), 0);
    // One prompt for each of the two denied requests. Both still return 0, since showing a prompt
    // does not grant anything by itself.
    EXPECT_EQ(platform.permissions->prompts_shown(), 2u);
}

}  // namespace
}  // namespace lumaris::native::macos
