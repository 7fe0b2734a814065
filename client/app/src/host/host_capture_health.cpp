/*
 * Decides from the capture breaker's status whether a capture may start, how long to wait
 * otherwise, and how to word the pause. A healthy breaker admits a capture unless a transition is
 * in flight; in other states canAttemptHalfOpen decides. blocksCapture and admitsCapture are exact
 * opposites and must change together. The retry delay and the message read the same fields, and
 * both treat a failed stop that is still in flight after the pause as a case of its own.
 */
#include "host/host_capture_health.hpp"

namespace lumaris::app {
namespace {

constexpr std::chrono::milliseconds kLongestCaptureRetry{300'000};

// What the breaker's last failure says went wrong; with none, the transition in flight.
QString pauseCause(std::int32_t reason) {
    switch (reason) {
        case 0:
            return QStringLiteral("another capture is starting or stopping");
        case 1:
            return QStringLiteral("a screen capture did not start in time");
        case 2:
            return QStringLiteral("the X server did not respond");
        case 3:
            return QStringLiteral("the first captured frame did not arrive in time");
        case 4:
            return QStringLiteral("a screen capture did not stop");
        case 5:
            return QStringLiteral("the X server stopped a running capture");
        case 6:
            return QStringLiteral("the video encoder did not answer in time");
        default:
            return QStringLiteral("a screen capture failed");
    }
}

}  // namespace

HostCaptureHealth HostCaptureHealth::from(const MacOSCaptureHealthStatus& status) {
    return {.state = status.state,
            .reason = status.reason,
            .remaining = status.remaining,
            .generation = status.generation,
            .transitionInFlight = status.transitionInFlight,
            .orphanedTransition = status.orphanedTransition};
}

bool HostCaptureHealth::canAttemptHalfOpen() const {
    if (state != kFailed || remaining != std::chrono::milliseconds::zero()) return false;
    // A transition in flight rules out the attempt unless it is orphaned, and after a failed stop
    // even an orphaned one rules it out.
    return !transitionInFlight || (orphanedTransition && reason != kStopFailed);
}

bool HostCaptureHealth::blocksCapture() const {
    if (state == kHealthy) return transitionInFlight;
    return !canAttemptHalfOpen();
}

bool HostCaptureHealth::admitsCapture() const {
    if (state == kHealthy) return !transitionInFlight;
    return canAttemptHalfOpen();
}

std::chrono::milliseconds macCaptureCircuitRetryAfter(const HostCaptureHealth& health) {
    const bool over = health.remaining <= std::chrono::milliseconds::zero();
    // The pause has run out but the failed stop still holds its transition, so the longest delay,
    // 300000 ms, applies here instead of the 1 ms that an expired pause otherwise gives.
    if (health.reason == HostCaptureHealth::kStopFailed && health.transitionInFlight && over) {
        return kLongestCaptureRetry;
    }
    if (over) return std::chrono::milliseconds(1);
    return std::min(health.remaining, kLongestCaptureRetry);
}

QString macCaptureCircuitMessage(const HostCaptureHealth& health) {
    const std::int64_t milliseconds = health.remaining.count();
    // Rounds up so that a pause still running does not show as 0 seconds: 1 ms gives 1, and 1500
    // ms gives (1500 + 999) / 1000 = 2. Zero therefore means the pause is over.
    const std::int64_t seconds = milliseconds <= 0 ? 0 : (milliseconds + 999) / 1000;
    QString advice;
    if (health.reason == HostCaptureHealth::kStopFailed && health.transitionInFlight && seconds == 0) {
        advice = QStringLiteral("The previous stream has not finished stopping; restart the host app before retrying.");
    } else if (seconds == 0) {
        advice = QStringLiteral("Wait for the current capture transition to finish before retrying.");
    } else {
        advice = QStringLiteral("Try again in about %1 seconds.").arg(seconds);
    }
    return QStringLiteral("Screen capture is temporarily paused because %1. %2 (reason=%3, generation=%4)")
        .arg(pauseCause(health.reason), advice)
        .arg(health.reason)
        .arg(health.generation);
}

}  // namespace lumaris::app
