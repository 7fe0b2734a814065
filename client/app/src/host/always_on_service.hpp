#pragma once

#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "core/async_event.hpp"
#include "core/async_single_flight_gate.hpp"
#include "core/clock.hpp"
#include "host/always_on_state.hpp"
#include "host/capture_service_client.hpp"

namespace lumaris::app {

Q_DECLARE_LOGGING_CATEGORY(alwaysOnServiceLog)

// What always-on hosting needs of sign-in, the device directory and the settings.
class AlwaysOnAccount {
public:
    virtual ~AlwaysOnAccount() = default;

    virtual std::optional<QString> signedInUserId() const = 0;
    virtual std::optional<QString> accessToken() const = 0;
    virtual std::optional<QString> refreshToken() const = 0;
    virtual bool isTokenExpired() const = 0;
    virtual QCoro::Task<bool> refreshAccessToken() = 0;
    virtual QString serverUrl() const = 0;
    virtual QString devicePin() const = 0;
    virtual QCoro::Task<std::expected<void, QString>> setDevicePin(QString deviceId, QString pin) = 0;
};

struct AlwaysOnServiceParts {
    AlwaysOnAccount& account;
    Clock& clock;
    // The device name the worker registers with.
    QString hostName;
    CaptureServiceClientOptions captureService = {};
    // The time limits of the service's requests, when they run on another clock than the retries.
    Clock* captureServiceClock = nullptr;
};

// Keeps an always-on host registered where a separate capture service does the hosting: connects
// to it with a client of its own, reuses a worker already registered under the signed-in account
// or starts one with the user's tokens, polls the worker every 2 s and retries on fixed schedules.
// Each retryConnection opens a new epoch; work of an older one is discarded or undone rather than
// cancelled. UI thread; the parts must outlive it.
class AlwaysOnService final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kPollPeriod{2};

    explicit AlwaysOnService(AlwaysOnServiceParts parts, QObject* parent = nullptr);
    ~AlwaysOnService() override;

    const AlwaysOnState& state() const { return state_; }

    QCoro::Task<> retryConnection();

Q_SIGNALS:
    void stateChanged(const lumaris::app::AlwaysOnState& state);

private:
    struct Attempt {
        std::uint64_t epoch = 0;
        AsyncEvent done;
    };
    using Life = std::shared_ptr<bool>;

    // The operation's value while `epoch` is still current; otherwise `onStale` gets it and nothing
    // comes back.
    template <typename T>
    QCoro::Task<std::optional<T>> fenced(std::uint64_t epoch, QCoro::Task<T> operation,
                                         std::function<void(const T&)> onStale = {});

    QCoro::Task<> attemptConnection(std::uint64_t epoch);
    // The failure text of the attempt, or nothing when it ended without one (or went stale).
    QCoro::Task<std::optional<QString>> runConnectionAttempt(std::uint64_t epoch);
    QCoro::Task<bool> observeExistingWorker(std::uint64_t epoch, CaptureResponse status);
    QCoro::Task<> handleAttemptFailure(std::uint64_t epoch, QString error);
    void scheduleAttempt(std::uint64_t epoch, std::chrono::milliseconds delay);

    void startStatusPolling(std::uint64_t epoch);
    void armPoll(std::uint64_t epoch, std::uint64_t generation);
    void stopStatusPolling();
    QCoro::Task<> pollStatus(std::uint64_t epoch, std::uint64_t generation);
    void applyActiveStatus(const CaptureResponse& status);

    QCoro::Task<> syncPinToServer(QString deviceId);
    std::chrono::milliseconds registrationWaitElapsed() const;
    void updateState(AlwaysOnState state);

    AlwaysOnAccount& account_;
    Clock& clock_;
    const QString hostName_;
    Life life_ = std::make_shared<bool>(true);

    CaptureServiceClient captureService_;
    AlwaysOnLifecycleGate lifecycleGate_;
    std::shared_ptr<Attempt> connectionAttempt_;
    int consecutiveFailures_ = 0;
    int registrationRetries_ = 0;
    std::optional<std::chrono::steady_clock::time_point> registrationWait_;
    std::unique_ptr<ClockTimer> retryTimer_;
    std::unique_ptr<ClockTimer> pollTimer_;
    std::uint64_t pollGeneration_ = 0;
    AsyncSingleFlightGate pollGate_;
    AlwaysOnState state_;
};

}  // namespace lumaris::app
