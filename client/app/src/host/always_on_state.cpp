/*
 * Sorts status polls and start errors of the always-on worker, works out retry waits and folds an
 * observation into the shown state. The functions keep no state and read no clock: the caller
 * passes in the elapsed wait and the failure counts, so a result depends on the arguments alone.
 */
#include "host/always_on_state.hpp"

#include <algorithm>
#include <array>

namespace lumaris::app {
namespace {

const QString kPermanentMarker = QStringLiteral("PERMANENT_ALWAYS_ON_CONFIG:");

}  // namespace

AlwaysOnPollDisposition classifyAlwaysOnPoll(const std::optional<QString>& deviceId,
                                             const std::optional<QString>& registrationState, bool connected,
                                             std::chrono::milliseconds registrationWaitElapsed) {
    using enum AlwaysOnPollDisposition;
    // The deadline itself counts as waited: 11,999 ms still waits, 12,000 ms retries.
    const bool waited = registrationWaitElapsed >= kAlwaysOnRegistrationDeadline;
    // With no registration state reported, being connected is enough only together with a
    // non-empty device id.
    if (!registrationState) {
        if (connected && deviceId && !deviceId->isEmpty()) return Active;
        return waited ? RetryTransientFailure : WaitForRegistration;
    }
    if (*registrationState == u"permanent_failure") return TerminalFailure;
    if (*registrationState == u"retryable_failure") return RetryTransientFailure;
    if (*registrationState == u"registered") return connected ? Active : RetryTransientFailure;
    if (*registrationState == u"registering") return waited ? RetryTransientFailure : WaitForRegistration;
    // An unknown state keeps waiting whatever the elapsed time, unlike "registering", which the
    // deadline ends.
    return WaitForRegistration;
}

bool shouldObserveExistingAlwaysOnWorker(const CaptureResponse& status) {
    // An absent `connected` compares unequal to true and so counts as not connected.
    return status.success && (status.connected == true || status.registrationState == u"registering");
}

bool alwaysOnStartErrorIsPermanent(const QString& error) {
    return error.startsWith(kPermanentMarker);
}

QString alwaysOnPermanentErrorText(const QString& error) {
    // Cuts by length without looking for the marker, so call it only once
    // alwaysOnStartErrorIsPermanent has said yes.
    QString text = error.mid(kPermanentMarker.size());
    const auto firstVisible = std::find_if(text.cbegin(), text.cend(), [](QChar c) { return !c.isSpace(); });
    return text.mid(firstVisible - text.cbegin());
}

std::chrono::milliseconds alwaysOnRegistrationRetryDelay(int retry) {
    // Retry 1 gives 250 ms, retry 3 gives 250 * 4 = 1000 ms, and 6 or more stay at 250 * 32 = 8000
    // ms. The clamp also keeps the shift from going negative for retry 0.
    return std::chrono::milliseconds(250) * (1 << std::clamp(retry - 1, 0, 5));
}

std::chrono::milliseconds alwaysOnConnectionRetryDelay(int failures) {
    static constexpr std::array<int, 5> kFirst{250, 500, 750, 1000, 1500};
    // Three failures pick index 2, 750 ms; zero or more than five fall through to 3 s.
    if (failures >= 1 && failures <= static_cast<int>(kFirst.size()))
        return std::chrono::milliseconds(kFirst[failures - 1]);
    return std::chrono::milliseconds(3000);
}

AlwaysOnState reconcileAlwaysOnObservation(const AlwaysOnState& current, const std::optional<QString>& deviceId,
                                           bool viewerConnected, bool connected) {
    AlwaysOnState next = current;
    // A poll without an id keeps the one already known.
    if (deviceId) next.deviceId = deviceId;
    if (viewerConnected) {
        next.status = AlwaysOnStatus::InSession;
    } else if (connected) {
        next.status = AlwaysOnStatus::Online;
    }
    // With neither flag set the status stays as it was, so an Error keeps its message.
    if (next.status == AlwaysOnStatus::Online || next.status == AlwaysOnStatus::InSession) next.errorMessage.reset();
    return next;
}

}  // namespace lumaris::app
