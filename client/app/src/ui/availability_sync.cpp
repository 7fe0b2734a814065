/*
 * Drives local hosting towards the state that desired() computes, with applied_ recording the last
 * state reached. Sign-in changes, changes of the always-on setting and the two timers lead to
 * startSync(), and sync() starts or stops hosting when the two differ. One sync runs at a time;
 * after a start or stop it queues another, which picks up changes that arrived meanwhile. A failed
 * start either arms the retry timer or sets retryBlocked_, and resetRetry() lifts both.
 */
#include "ui/availability_sync.hpp"

#include <QPointer>

#include <algorithm>
#include <array>

#include "ui/ui_logging.hpp"

namespace lumaris::app {
namespace {

// Matched as substrings of the lower-cased error text, so an entry with a capital letter would
// never match.
constexpr std::array<const char*, 8> kPermanentFailureMarks{
    "permission",
    "denied",
    "screen recording",
    "accessibility",
    "device identity recovery failed",
    "failed to persist canonical host uid",
    "canonical host uid persistence failed",
    "host registration claim",
};

bool keepsHosting(HostStatus status) {
    return status == HostStatus::Waiting || status == HostStatus::Connecting || status == HostStatus::Connected;
}

}  // namespace

std::chrono::milliseconds localHostStartRetryDelay(int attempt) {
    // Attempt 3 gives 8 s; attempt 6 gives 64 s, which the outer clamp cuts to 60 s. A negative
    // attempt counts as 0 and waits 1 s.
    const int exponent = std::clamp(attempt, 0, 6);
    return std::clamp<std::chrono::milliseconds>(std::chrono::seconds(1 << exponent), std::chrono::seconds(1),
                                                 std::chrono::seconds(60));
}

bool localHostStartFailureIsRetryable(const std::optional<QString>& error) {
    // A missing error becomes empty text, which holds no mark, so the failure counts as retryable.
    const QString text = error.value_or(QString()).toLower();
    return std::none_of(kPermanentFailureMarks.begin(), kPermanentFailureMarks.end(),
                        [&text](const char* mark) { return text.contains(QLatin1String(mark)); });
}

AvailabilitySync::AvailabilitySync(Dependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)), alwaysOnEnabled_(deps_.settings.settings().alwaysOnEnabled) {
    connect(&deps_.auth, &AuthNotifier::stateChanged, this, [this] {
        resetRetry();
        startSync();
    });
    connect(&deps_.settings, &SettingsNotifier::settingsChanged, this, [this](const AppSettings& settings) {
        // The signal may also arrive for other settings; without this check those would wipe the
        // running back-off.
        if (settings.alwaysOnEnabled == alwaysOnEnabled_) return;
        alwaysOnEnabled_ = settings.alwaysOnEnabled;
        resetRetry();
        startSync();
    });
    if (deps_.hosting != nullptr) {
        connect(deps_.hosting, &HostingControl::hostStateChanged, this, [this](const HostState& state) {
            if (!keepsHosting(state.status)) return;
            // Hosting that is already under way counts as applied, even if sync() did not start
            // it, so no second start follows.
            applied_ = true;
            resetRetry();
        });
    }
    firstSync_ = deps_.clock.startTimer(kFirstSyncDelay, [this] { startSync(); });
}

AvailabilitySync::~AvailabilitySync() = default;

bool AvailabilitySync::desired() const {
    const AuthState& auth = deps_.auth.state();
    return auth.user.has_value() && auth.accessToken.has_value() && alwaysOnEnabled_;
}

void AvailabilitySync::startSync() {
    // The task ends on its own; it catches everything it meets.
    sync();
}

QCoro::Task<> AvailabilitySync::sync() {
    // A pending retry holds back other syncs until its timer fires or resetRetry() drops it; a
    // blocked one waits for resetRetry().
    if (syncing_ || retryTimer_ || retryBlocked_) co_return;
    if (deps_.isSecondaryWindow) co_return;
    const bool want = desired();
    if (want == applied_) co_return;
    if (deps_.hosting == nullptr) {
        if (!reportedNoHostMode_) {
            qCInfo(appRootLog) << "Always-on hosting stays off: this program has no host mode yet";
            reportedNoHostMode_ = true;
        }
        co_return;
    }

    syncing_ = true;
    const QPointer<AvailabilitySync> self(this);
    HostingControl& hosting = *deps_.hosting;
    // Restored when the call throws: after a failed stop applied_ is true again, so the retry sees
    // a difference and stops once more.
    const bool before = applied_;
    try {
        if (want) {
            const bool started = co_await hosting.startHosting(HostMode::Local);
            if (!self) co_return;
            applied_ = started;
            if (started) {
                retryAttempt_ = 0;
            } else if (!localHostStartFailureIsRetryable(hosting.hostState().errorMessage)) {
                retryBlocked_ = true;
            } else {
                retryLater();
            }
        } else {
            applied_ = false;
            co_await hosting.stopHosting();
        }
    } catch (...) {
        if (!self) co_return;
        // A start or stop that threw may work later: back off instead of syncing again at once.
        applied_ = before;
        if (deps_.reportError) deps_.reportError(std::current_exception());
        retryLater();
    }
    if (!self) co_return;
    syncing_ = false;
    QMetaObject::invokeMethod(this, &AvailabilitySync::startSync, Qt::QueuedConnection);
}

void AvailabilitySync::retryLater() {
    const int attempt = retryAttempt_++;
    retryTimer_ = deps_.clock.startTimer(localHostStartRetryDelay(attempt), [this] {
        // sync() returns at once while a timer is held, so it has to go first.
        retryTimer_.reset();
        startSync();
    });
}

void AvailabilitySync::resetRetry() {
    retryTimer_.reset();
    retryAttempt_ = 0;
    retryBlocked_ = false;
}

}  // namespace lumaris::app
