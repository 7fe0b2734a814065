#pragma once

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "account/auth_notifier.hpp"
#include "core/clock.hpp"
#include "core/settings_notifier.hpp"
#include "host/hosting_control.hpp"

namespace lumaris::app {

// The wait before retrying a failed start: 2^attempt seconds, attempts past 6 as 6, at most 60 s.
std::chrono::milliseconds localHostStartRetryDelay(int attempt);

// Whether a start that failed with `error` may succeed later: not when it names a permission, a
// denial, screen recording, accessibility or the device identity.
bool localHostStartFailureIsRetryable(const std::optional<QString>& error);

// Keeps this device reachable: while a user is signed in and always-on hosting is enabled, host
// mode runs; when either ends, it stops. The first sync runs 500 ms after creation, another on
// every change of the sign-in state and of the setting. A start that fails for a passing reason,
// and a start or stop that throws, is retried after localHostStartRetryDelay. Secondary windows
// never host. Lives on the UI thread; everything passed in must outlive it.
class AvailabilitySync final : public QObject {
public:
    struct Dependencies {
        const AuthNotifier& auth;
        const SettingsNotifier& settings;
        // None while this program has no host mode: then the sync does nothing.
        HostingControl* hosting;
        Clock& clock;
        bool isSecondaryWindow;
        // Hears a start or stop that threw; it is retried all the same.
        std::function<void(std::exception_ptr error)> reportError;
    };

    static constexpr std::chrono::milliseconds kFirstSyncDelay{500};

    explicit AvailabilitySync(Dependencies dependencies, QObject* parent = nullptr);
    ~AvailabilitySync() override;

    bool applied() const { return applied_; }

private:
    bool desired() const;
    void startSync();
    QCoro::Task<> sync();
    void resetRetry();
    void retryLater();

    Dependencies deps_;
    bool alwaysOnEnabled_;
    bool applied_ = false;
    bool syncing_ = false;
    std::unique_ptr<ClockTimer> retryTimer_;
    int retryAttempt_ = 0;
    bool retryBlocked_ = false;
    bool reportedNoHostMode_ = false;
    std::unique_ptr<ClockTimer> firstSync_;
};

}  // namespace lumaris::app
