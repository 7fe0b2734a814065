/*
 * Checks when host mode is started, stopped and retried as sign-in, settings and host state
 * change. FakeHosting records the time of each call on the same FakeClock that the sync's timers
 * use, so delays of minutes are compared to the millisecond without waiting. Changes to sign-in or
 * settings are followed by a turn of the event loop, because the sync queues its reaction;
 * advance() does both. The last test checks the delay and retry rules directly, as plain
 * functions.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <stdexcept>
#include <vector>

#include "account/auth_notifier.hpp"
#include "core/settings_notifier.hpp"
#include "fake_clock.hpp"
#include "memory_preference_store.hpp"
#include "ui/availability_sync.hpp"

namespace lumaris::app {
namespace {

using std::chrono::milliseconds;

const AuthUser kUser{QStringLiteral("u1"), QStringLiteral("dev.user@example.com"), QStringLiteral("Dev"), {}};
const ServiceUrlConfig kUrls{.defaultBaseUrl = QStringLiteral("http://127.0.0.1:1")};

// Host mode as the sync sees it: each start answers `startResult` (with `startError` as the
// state's error) or throws, each stop returns or throws; both are timed on the driven clock.
class FakeHosting final : public HostingControl {
public:
    // Times are counted from this object's creation, so the fixture's clock must not move before a
    // test makes its sync if the first start is to read 500 ms.
    explicit FakeHosting(testing::FakeClock& clock) : clock_(clock), origin_(clock.steadyNow()) {}

    const HostState& hostState() const override { return state_; }

    QCoro::Task<bool> startHosting(HostMode mode) override {
        // Recorded before the throw, so a failed attempt counts as a start too.
        starts.push_back(elapsed());
        modes.push_back(mode);
        // Thrown inside a coroutine, so the exception is kept in the task and comes out where the
        // caller awaits it, not at the call.
        if (throwOnStart) throw std::runtime_error("start blew up");
        state_.errorMessage = startError;
        co_return startResult;
    }

    QCoro::Task<> stopHosting() override {
        stops.push_back(elapsed());
        if (throwOnStop) throw std::runtime_error("stop blew up");
        co_return;
    }

    QCoro::Task<> disconnectViewer() override { co_return; }

    // The only way the state changes its status here: startHosting() emits nothing, so after a
    // plain start the sync can go only by the returned value.
    void publish(HostStatus status) {
        state_.status = status;
        Q_EMIT hostStateChanged(state_);
    }

    std::vector<milliseconds> starts;
    std::vector<milliseconds> stops;
    std::vector<HostMode> modes;
    bool startResult = true;
    std::optional<QString> startError;
    bool throwOnStart = false;
    bool throwOnStop = false;

private:
    milliseconds elapsed() const { return std::chrono::duration_cast<milliseconds>(clock_.steadyNow() - origin_); }

    testing::FakeClock& clock_;
    const std::chrono::steady_clock::time_point origin_;
    HostState state_;
};

class AvailabilitySyncTest : public ::testing::Test {
protected:
    void signIn() { auth_.setAuth(kUser, QStringLiteral("access"), QStringLiteral("refresh")); }

    std::unique_ptr<AvailabilitySync> makeSync(bool secondary = false, bool withHostMode = true) {
        return std::make_unique<AvailabilitySync>(AvailabilitySync::Dependencies{
            .auth = auth_,
            .settings = settings_,
            .hosting = withHostMode ? &hosting_ : nullptr,
            .clock = clock_,
            .isSecondaryWindow = secondary,
            .reportError = [this](std::exception_ptr) { ++reportedErrors_; },
        });
    }

    // Moves the clock and lets the closing re-syncs that were queued run.
    void advance(milliseconds step) {
        clock_.advance(step);
        QCoreApplication::processEvents();
    }

    // Order matters: the notifiers and the host below hold on to the store and the clock, which
    // must be built first and destroyed last.
    testing::MemoryPreferenceStore store_;
    testing::FakeClock clock_;
    AuthNotifier auth_{store_, clock_};
    SettingsNotifier settings_{store_, kUrls};
    FakeHosting hosting_{clock_};
    int reportedErrors_ = 0;
};

TEST_F(AvailabilitySyncTest, HostModeStarts500MsAfterStartAndStopsOnSignOut) {
    signIn();
    const auto sync = makeSync();
    advance(milliseconds(499));
    EXPECT_TRUE(hosting_.starts.empty());
    advance(milliseconds(1));
    EXPECT_EQ(hosting_.starts, (std::vector{milliseconds(500)}));
    EXPECT_EQ(hosting_.modes, (std::vector{HostMode::Local}));
    EXPECT_TRUE(sync->applied());

    // 500 ms for the start plus 100 ms here gives the stop at 600 ms.
    advance(milliseconds(100));
    auth_.signOut();
    QCoreApplication::processEvents();
    EXPECT_EQ(hosting_.stops, (std::vector{milliseconds(600)}));
    EXPECT_FALSE(sync->applied());
    // Long enough for any retry to show; after a sign-out there must be none.
    advance(std::chrono::minutes(5));
    EXPECT_EQ(hosting_.starts.size(), 1u);
    EXPECT_EQ(hosting_.stops.size(), 1u);
}

TEST_F(AvailabilitySyncTest, APassingFailureIsRetriedAfterDoublingDelaysUpToAMinute) {
    signIn();
    hosting_.startResult = false;
    hosting_.startError = QStringLiteral("Signaling connection timed out");
    const auto sync = makeSync();
    // The gaps after the first start are 1, 2, 4, 8, 16 and 32 s, then 60 s each: 500 + 1000 =
    // 1500, 1500 + 2000 = 3500, and so on up to 63500 + 60000 = 123500.
    const std::vector<milliseconds> expected{milliseconds(500),   milliseconds(1500),   milliseconds(3500),
                                             milliseconds(7500),  milliseconds(15500),  milliseconds(31500),
                                             milliseconds(63500), milliseconds(123500), milliseconds(183500)};
    // A single advance runs through eight attempts, each recorded at its own due time; the ninth
    // is still 1 ms away.
    advance(expected.back() - milliseconds(1));
    EXPECT_EQ(hosting_.starts, std::vector(expected.begin(), expected.end() - 1));
    advance(milliseconds(1));
    EXPECT_EQ(hosting_.starts, expected);

    // The next success ends the chain.
    hosting_.startResult = true;
    // The delay stays at 60 s, so exactly one more attempt falls due, and it succeeds.
    advance(std::chrono::seconds(60));
    EXPECT_TRUE(sync->applied());
    advance(std::chrono::minutes(10));
    EXPECT_EQ(hosting_.starts.size(), expected.size() + 1);
}

// The error text mentions a permission, which waiting cannot fix, so no retry is timed. Only a new
// wish to host, from the setting or a sign-in, tries again.
TEST_F(AvailabilitySyncTest, AFailureNamingAPermissionWaitsForAChangeOfSignInOrSetting) {
    signIn();
    hosting_.startResult = false;
    hosting_.startError = QStringLiteral("Screen Recording permission was denied");
    const auto sync = makeSync();
    advance(std::chrono::minutes(10));
    EXPECT_EQ(hosting_.starts.size(), 1u);

    settings_.setAlwaysOnEnabled(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(hosting_.starts.size(), 1u) << "not wanted: nothing to do";
    settings_.setAlwaysOnEnabled(true);
    QCoreApplication::processEvents();
    EXPECT_EQ(hosting_.starts.size(), 2u);

    // The same user signing in again still counts as a change.
    signIn();
    QCoreApplication::processEvents();
    EXPECT_EQ(hosting_.starts.size(), 3u);
    // Host mode was never applied, so switching the setting off had nothing to stop.
    EXPECT_TRUE(hosting_.stops.empty());
}

// A throw is reported and then backed off like a failed start; retrying at once would loop for as
// long as the call keeps throwing.
TEST_F(AvailabilitySyncTest, AStartOrStopThatThrowsIsRetriedAfterTheBackOffNotAtOnce) {
    signIn();
    hosting_.throwOnStart = true;
    const auto sync = makeSync();
    advance(milliseconds(500));
    advance(milliseconds(999));
    EXPECT_EQ(hosting_.starts, (std::vector{milliseconds(500)}));
    EXPECT_EQ(reportedErrors_, 1);
    advance(milliseconds(1));
    EXPECT_EQ(hosting_.starts, (std::vector{milliseconds(500), milliseconds(1500)}));

    hosting_.throwOnStart = false;
    // The second failure, at 1500 ms, set a delay of 2 s, so this start falls at 3500 ms and
    // succeeds.
    advance(std::chrono::seconds(2));
    ASSERT_TRUE(sync->applied());

    hosting_.throwOnStop = true;
    auth_.signOut();
    QCoreApplication::processEvents();
    EXPECT_EQ(hosting_.stops.size(), 1u);
    EXPECT_TRUE(sync->applied()) << "a stop that threw leaves host mode counted as running";
    hosting_.throwOnStop = false;
    // The success reset the back-off, so the stop is retried after 1 s and not after 4 s.
    advance(std::chrono::seconds(1));
    EXPECT_EQ(hosting_.stops.size(), 2u);
    EXPECT_FALSE(sync->applied());
    // Two starts that threw and one stop.
    EXPECT_EQ(reportedErrors_, 3);
}

// The first start fails without an error text, which leaves a retry due at 1500 ms. Initializing
// does not yet count as running; Waiting does, and it cancels that retry.
TEST_F(AvailabilitySyncTest, HostModeStartedElsewhereCountsAsAppliedAndEndsARetryChain) {
    signIn();
    hosting_.startResult = false;
    const auto sync = makeSync();
    advance(milliseconds(500));
    hosting_.publish(HostStatus::Initializing);
    EXPECT_FALSE(sync->applied());
    hosting_.publish(HostStatus::Waiting);
    EXPECT_TRUE(sync->applied());
    advance(std::chrono::minutes(5));
    EXPECT_EQ(hosting_.starts.size(), 1u) << "the pending retry was cancelled";

    auth_.signOut();
    QCoreApplication::processEvents();
    // The sync stops host mode on sign-out even though its own start had failed.
    EXPECT_EQ(hosting_.stops.size(), 1u);
}

TEST_F(AvailabilitySyncTest, ASecondaryWindowNeverStartsOrStopsHostMode) {
    signIn();
    const auto sync = makeSync(true);
    advance(std::chrono::seconds(5));
    auth_.signOut();
    // Five seconds after each sign-in is well past the 500 ms at which a main window would have
    // started host mode.
    signIn();
    advance(std::chrono::seconds(5));
    EXPECT_TRUE(hosting_.starts.empty());
    EXPECT_TRUE(hosting_.stops.empty());
}

// At namespace scope because a Qt message handler is a plain function and cannot capture a test's
// locals.
QStringList capturedMessages;

void captureMessage(QtMsgType, const QMessageLogContext& context, const QString& message) {
    capturedMessages << QString::fromLatin1(context.category) + QStringLiteral(": ") + message;
}

TEST_F(AvailabilitySyncTest, WithoutHostModeItDoesNothingAndSaysWhyOnce) {
    signIn();
    capturedMessages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    {
        // The inner scope ends the sync before the old handler returns, so messages from its
        // destruction are captured as well.
        const auto sync = makeSync(false, false);
        advance(std::chrono::seconds(1));
        auth_.signOut();
        signIn();
        advance(std::chrono::seconds(1));
        EXPECT_FALSE(sync->applied());
    }
    qInstallMessageHandler(previous);
    // Filtered by category, since other code may log meanwhile; the second sign-in must not repeat
    // the line.
    EXPECT_EQ(capturedMessages.filter(QStringLiteral("LumarisRemoteApp: ")),
              (QStringList{"LumarisRemoteApp: Always-on hosting stays off: this program has no host mode yet"}));
    EXPECT_TRUE(hosting_.starts.empty());
}

TEST(AvailabilitySync, RetryDelaysAndRetryableFailures) {
    // The delay is 2^attempt seconds, held between 1 and 60: attempt 5 gives 32, attempt 6 would
    // give 64 and is cut to 60. Negative attempts count as 0, and 1000 checks that a huge one
    // neither overflows nor wraps.
    const std::vector<std::pair<int, int>> delays{{-3, 1}, {0, 1},  {1, 2},  {2, 4},  {3, 8},
                                                  {4, 16}, {5, 32}, {6, 60}, {7, 60}, {1000, 60}};
    for (const auto& [attempt, seconds] : delays) {
        EXPECT_EQ(localHostStartRetryDelay(attempt), std::chrono::seconds(seconds)) << attempt;
    }
    // A missing or empty error may pass, so it is retried. Errors about permissions or the host's
    // identity are not, whatever their letter case.
    const std::vector<std::pair<std::optional<QString>, bool>> failures{
        {std::nullopt, true},
        {QStringLiteral(""), true},
        {QStringLiteral("Signaling connection timed out"), true},
        {QStringLiteral("macOS GameStream start failed: port in use"), true},
        {QStringLiteral("Accessibility PERMISSION missing"), false},
        {QStringLiteral("Access denied by the user"), false},
        {QStringLiteral("screen recording is off"), false},
        {QStringLiteral("accessibility"), false},
        {QStringLiteral("Device identity recovery failed: conflict"), false},
        {QStringLiteral("Failed to persist canonical host UID"), false},
        {QStringLiteral("canonical host uid persistence failed"), false},
        {QStringLiteral("Host registration claim rejected"), false},
    };
    for (const auto& [error, retryable] : failures) {
        EXPECT_EQ(localHostStartFailureIsRetryable(error), retryable) << error.value_or("(none)").toStdString();
    }
}

}  // namespace
}  // namespace lumaris::app
