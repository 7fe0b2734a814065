/*
 * Checks how the host app reads the state of the native capture breaker and turns it into a
 * decision, a retry delay and a log line. Table cases build health values by hand and cover the
 * derived answers without a library. The native tests then move the real breaker through its
 * exports and read it back through the bridge, so both sides must reach the same loaded library.
 * That breaker is shared by the whole process, which makes the order of the calls matter.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <QString>

#include <utility>

#include "host/host_capture_health.hpp"
#include "host/native_bridge.hpp"
#include "lumaris_native_capture_health.h"

// The capture-circuit gate: its predicates, retry delay and log text over a table of breaker
// states, and the same reading of the real process-wide breaker of liblumaris_native driven
// through its exports.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;

// Runs during static initialisation, before main, so the variable is in the environment before a
// test loads the native library. Only the side effect matters, hence the unused constant.
[[maybe_unused]] const bool kSyntheticDisplay = qputenv("LUMARIS_SYNTHETIC_DISPLAY", "1");

// One breaker state with the answers expected of it. A null advice leaves the message of that
// state unchecked.
struct GateCase {
    const char* name;
    HostCaptureHealth health;
    bool halfOpen;
    bool blocks;
    bool admits;
    std::chrono::milliseconds retryAfter;
    const char* advice;
};

// The delay stays between 1ms and 300'000ms, while the text gives the real remainder in seconds,
// rounded up: 94'001ms reads as 95 seconds, and 400'000ms is retried after 300'000ms but reads as
// 400 seconds. With no time remaining, an orphaned transition still blocks for reason 4, a stop
// that hangs, but lets a half-open attempt through for reason 3.
const GateCase kGateCases[] = {
    {"HealthyIdle", {}, false, false, true, 1ms, "Wait for the current capture transition to finish before retrying."},
    {"HealthyTransitionInFlight",
     {.transitionInFlight = true},
     false,
     true,
     false,
     1ms,
     "Wait for the current capture transition to finish before retrying."},
    {"FailedBackingOff",
     {.state = 1, .reason = 2, .remaining = 94'001ms, .generation = 3},
     false,
     true,
     false,
     94'001ms,
     "Try again in about 95 seconds."},
    {"FailedBackOffBeyondTheLongestRetry",
     {.state = 1, .reason = 2, .remaining = 400'000ms},
     false,
     true,
     false,
     300'000ms,
     "Try again in about 400 seconds."},
    {"StopStillHangingAfterTheBackOff",
     {.state = 1, .reason = 4, .transitionInFlight = true, .orphanedTransition = true},
     false,
     true,
     false,
     300'000ms,
     "The previous stream has not finished stopping; restart the host app before retrying."},
    {"OrphanedStartAfterTheBackOff",
     {.state = 1, .reason = 3, .transitionInFlight = true, .orphanedTransition = true},
     true,
     false,
     true,
     1ms,
     "Wait for the current capture transition to finish before retrying."},
    {"BackOffOverNothingInFlight", {.state = 1, .reason = 1}, true, false, true, 1ms, nullptr},
    {"Probing", {.state = 2, .reason = 3}, false, true, false, 1ms, nullptr},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const GateCase& gateCase, std::ostream* out) {
    *out << gateCase.name;
}

class CaptureCircuitGate : public ::testing::TestWithParam<GateCase> {};

// Compares only the end of the message, since the cause in its first half has a test of its own
// below.
TEST_P(CaptureCircuitGate, ReadsTheBreaker) {
    const GateCase& c = GetParam();
    EXPECT_EQ(c.health.canAttemptHalfOpen(), c.halfOpen);
    EXPECT_EQ(c.health.blocksCapture(), c.blocks);
    EXPECT_EQ(c.health.admitsCapture(), c.admits);
    EXPECT_EQ(macCaptureCircuitRetryAfter(c.health), c.retryAfter);
    if (c.advice) {
        const QString message = macCaptureCircuitMessage(c.health);
        EXPECT_TRUE(message.endsWith(QStringLiteral(". %1 (reason=%2, generation=%3)")
                                         .arg(QString::fromUtf8(c.advice))
                                         .arg(c.health.reason)
                                         .arg(c.health.generation)))
            << message.toStdString();
    }
}

// The name becomes part of the test's name, so it must be unique in the table and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(States, CaptureCircuitGate, ::testing::ValuesIn(kGateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The log names what paused capture: the breaker's last failure, or without one the transition in
// flight. An encoder that missed its deadline is not the X server.
TEST(CaptureCircuitMessage, NamesTheCauseOfEachReason) {
    // 90'000ms is a whole number of seconds, so the advice reads exactly "about 90 seconds" for
    // each reason.
    const auto backingOff = [](std::int32_t reason) {
        return HostCaptureHealth{.state = 1, .reason = reason, .remaining = 90'000ms, .generation = 2};
    };
    const std::pair<HostCaptureHealth, const char*> cases[] = {
        {{.transitionInFlight = true}, "another capture is starting or stopping"},
        {backingOff(1), "a screen capture did not start in time"},
        {backingOff(2), "the X server did not respond"},
        {backingOff(3), "the first captured frame did not arrive in time"},
        {backingOff(4), "a screen capture did not stop"},
        {backingOff(5), "the X server stopped a running capture"},
        {backingOff(6), "the video encoder did not answer in time"},
        {backingOff(7), "a screen capture failed"},
    };
    for (const auto& [health, cause] : cases) {
        SCOPED_TRACE(health.reason);
        // The healthy case has no back-off to count down, so its advice is to wait for the
        // transition.
        const QString advice =
            health.state == HostCaptureHealth::kHealthy
                ? QStringLiteral("Wait for the current capture transition to finish before retrying.")
                : QStringLiteral("Try again in about 90 seconds.");
        // Cause and advice go in with one call, which replaces both places at once, so text
        // inserted for the first is not searched for the second.
        EXPECT_EQ(macCaptureCircuitMessage(health),
                  QStringLiteral("Screen capture is temporarily paused because %1. %2 (reason=%3, generation=%4)")
                      .arg(QString::fromUtf8(cause), advice)
                      .arg(health.reason)
                      .arg(health.generation));
    }
}

// The exports that the program's capturer calls, bound from the library that App loaded.
struct BreakerExports {
    // Opening a library that is already loaded yields the same instance, so these calls act on the
    // breaker that the bridge reads. This member must stay first: members are initialised in order
    // of declaration, and the lookups below use the handle.
    void* library = dlopen(LUMARIS_NATIVE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    // The pointer types come from the header's declarations, so a changed signature there carries
    // over to the calls in the test.
    decltype(&lumaris_macos_capture_health_begin_start) beginStart =
        reinterpret_cast<decltype(beginStart)>(dlsym(library, "lumaris_macos_capture_health_begin_start"));
    decltype(&lumaris_macos_capture_health_finish_transition) finishTransition =
        reinterpret_cast<decltype(finishTransition)>(dlsym(library, "lumaris_macos_capture_health_finish_transition"));
    decltype(&lumaris_macos_capture_health_report_failure) reportFailure =
        reinterpret_cast<decltype(reportFailure)>(dlsym(library, "lumaris_macos_capture_health_report_failure"));
    decltype(&lumaris_macos_capture_health_report_usable_frame) reportUsableFrame =
        reinterpret_cast<decltype(reportUsableFrame)>(
            dlsym(library, "lumaris_macos_capture_health_report_usable_frame"));
};

// Follows one good start and then one failure. The first expectation needs a breaker that nothing
// in the process has touched, and the test leaves it backing off, so a later test that begins a
// start in the same process would be refused.
TEST(NativeHostCaptureCircuit, FollowsTheLibrarysBreakerThroughAStartAndAFailure) {
    NativeBridge native(QStringLiteral(LUMARIS_NATIVE_LIBRARY_PATH));
    ASSERT_TRUE(native.initialize());
    BreakerExports breaker;
    ASSERT_NE(breaker.beginStart, nullptr);
    const NativeHostCaptureCircuit circuit(native);

    EXPECT_TRUE(circuit.status().admitsCapture()) << "a breaker that never saw a capture admits";

    // A start is identified by a nonzero number that the later reports hand back; zero means
    // refused, as the last expectation shows.
    const std::uint64_t start = breaker.beginStart();
    ASSERT_NE(start, 0u);
    // A running start blocks further captures although the state stays healthy, so the state alone
    // does not tell whether a capture may begin.
    const HostCaptureHealth starting = circuit.status();
    EXPECT_EQ(starting.state, HostCaptureHealth::kHealthy);
    EXPECT_TRUE(starting.blocksCapture());
    EXPECT_EQ(macCaptureCircuitRetryAfter(starting), 1ms);
    breaker.reportUsableFrame(start);
    breaker.finishTransition(start);
    EXPECT_FALSE(circuit.status().blocksCapture());

    // The second argument comes back as the reason in the status read next.
    breaker.reportFailure(0, 2, 0);
    const HostCaptureHealth failed = circuit.status();
    EXPECT_EQ(failed.state, HostCaptureHealth::kFailed);
    EXPECT_EQ(failed.reason, 2);
    EXPECT_TRUE(failed.blocksCapture());
    EXPECT_FALSE(failed.canAttemptHalfOpen());
    // Real time passes between the report and this reading, so the delay is checked as a range
    // below 90 seconds. Rounding up keeps the text at 90 until a full second has gone.
    EXPECT_GT(macCaptureCircuitRetryAfter(failed), 85'000ms);
    EXPECT_LE(macCaptureCircuitRetryAfter(failed), 90'000ms);
    EXPECT_TRUE(macCaptureCircuitMessage(failed).contains(u"Try again in about 90 seconds."));
    EXPECT_EQ(breaker.beginStart(), 0u) << "the breaker refuses starts while it backs off";
}

// The bridge names a library that does not exist and is not initialised. The reading then falls
// back to the default health, which admits captures, so a missing library does not block hosting.
TEST(NativeHostCaptureCircuit, ReadsHealthyWhenTheLibraryCannotTell) {
    const NativeBridge absent(QStringLiteral("/nonexistent/liblumaris_native.so"));
    const HostCaptureHealth health = NativeHostCaptureCircuit(absent).status();
    EXPECT_EQ(health, HostCaptureHealth{});
    EXPECT_TRUE(health.admitsCapture());
}

}  // namespace
}  // namespace lumaris::app
