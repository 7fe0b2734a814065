#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

#include "host/capture_response.hpp"

namespace lumaris::app {

// Whether this device takes remote connections.
enum class AlwaysOnStatus { Disabled, Connecting, Online, InSession, Error };

// What always-on hosting through the capture service shows.
struct AlwaysOnState {
    AlwaysOnStatus status = AlwaysOnStatus::Disabled;
    std::optional<QString> deviceId;
    std::optional<QString> errorMessage;

    bool operator==(const AlwaysOnState&) const = default;
};

enum class AlwaysOnPollDisposition { WaitForRegistration, Active, RetryTransientFailure, TerminalFailure };

// Fences the waits of always-on hosting: each restart opens a new epoch, and work of an older one
// finds itself stale.
class AlwaysOnLifecycleGate {
public:
    std::uint64_t enableNewEpoch() {
        enabled_ = true;
        return ++epoch_;
    }
    bool isCurrent(std::uint64_t epoch) const { return enabled_ && epoch == epoch_; }

private:
    std::uint64_t epoch_ = 0;
    bool enabled_ = false;
};

inline constexpr int kAlwaysOnInitialAttempts = 12;
inline constexpr std::chrono::seconds kAlwaysOnRegistrationDeadline{12};
inline constexpr std::chrono::seconds kAlwaysOnBackgroundRetry{10};

// The worker's registration as one status poll sees it.
AlwaysOnPollDisposition classifyAlwaysOnPoll(const std::optional<QString>& deviceId,
                                             const std::optional<QString>& registrationState, bool connected,
                                             std::chrono::milliseconds registrationWaitElapsed);
// A worker that is up or registering may be one this account started.
bool shouldObserveExistingAlwaysOnWorker(const CaptureResponse& status);
// Errors of the worker's configuration that no retry mends.
bool alwaysOnStartErrorIsPermanent(const QString& error);
// The text of a permanent start error without its marker and leading white space.
QString alwaysOnPermanentErrorText(const QString& error);
// 250 ms doubled for each retry from the first, at most 8 s.
std::chrono::milliseconds alwaysOnRegistrationRetryDelay(int retry);
// The wait after the n-th failed connection attempt in a row, below kAlwaysOnInitialAttempts.
std::chrono::milliseconds alwaysOnConnectionRetryDelay(int failures);
AlwaysOnState reconcileAlwaysOnObservation(const AlwaysOnState& current, const std::optional<QString>& deviceId,
                                           bool viewerConnected, bool connected);

}  // namespace lumaris::app
