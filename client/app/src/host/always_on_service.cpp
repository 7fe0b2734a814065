/*
 * Keeps the capture service's always-on worker running for the signed-in account and publishes its
 * progress through stateChanged. retryConnection() opens a new epoch and starts an attempt, which
 * connects, then either adopts a worker that is already running or starts one, and hands over to a
 * repeating status poll. The poll moves the state on to Online or InSession, or leads back to
 * another attempt. Work is suspended at many points, so after a wait the code checks the life flag
 * before touching members, then the epoch, and in polls the generation, to drop results that were
 * overtaken.
 */
#include "host/always_on_service.hpp"

#include "account/access_token.hpp"
#include "host/host_event_wait.hpp"

namespace lumaris::app {

Q_LOGGING_CATEGORY(alwaysOnServiceLog, "AlwaysOnService")

namespace {

QString orNull(const std::optional<QString>& text) {
    return text ? *text : QStringLiteral("null");
}

std::optional<QString> nonEmpty(const std::optional<QString>& text) {
    return text && !text->isEmpty() ? text : std::nullopt;
}

}  // namespace

AlwaysOnService::AlwaysOnService(AlwaysOnServiceParts parts, QObject* parent)
    : QObject(parent),
      account_(parts.account),
      clock_(parts.clock),
      hostName_(std::move(parts.hostName)),
      captureService_(parts.captureServiceClock != nullptr ? *parts.captureServiceClock : parts.clock,
                      std::move(parts.captureService)) {}

// Suspended coroutines hold their own copy of life_, so they can still read the flag once this
// object is gone and leave without touching members.
AlwaysOnService::~AlwaysOnService() {
    *life_ = false;
}

// Awaits one step of an attempt and gives its value only if the service still lives and the epoch
// is still current. When the epoch has moved on, onStale gets the value so that it can undo what
// the step did; after destruction it is not called, since its captures may refer to this object.
template <typename T>
QCoro::Task<std::optional<T>> AlwaysOnService::fenced(std::uint64_t epoch, QCoro::Task<T> operation,
                                                      std::function<void(const T&)> onStale) {
    const Life life = life_;
    T value = co_await std::move(operation);
    if (!*life) co_return std::nullopt;
    if (lifecycleGate_.isCurrent(epoch)) co_return value;
    if (onStale) onStale(value);
    co_return std::nullopt;
}

QCoro::Task<> AlwaysOnService::retryConnection() {
    const Life life = life_;
    // The new epoch comes first, so that attempts, timers and polls of the old one count as stale
    // before anything else is reset or awaited.
    const std::uint64_t epoch = lifecycleGate_.enableNewEpoch();
    consecutiveFailures_ = 0;
    registrationRetries_ = 0;
    registrationWait_.reset();
    retryTimer_.reset();
    stopStatusPolling();
    co_await captureService_.disconnect();
    // Another retryConnection() may have run during the disconnect; its epoch then owns the state
    // and this call must not publish.
    if (!*life || !lifecycleGate_.isCurrent(epoch)) co_return;
    updateState({.status = AlwaysOnStatus::Connecting});
    co_await attemptConnection(epoch);
}

// Lets one attempt run at a time. A caller whose epoch is already being attempted waits for that
// attempt and returns without starting another.
QCoro::Task<> AlwaysOnService::attemptConnection(std::uint64_t epoch) {
    const Life life = life_;
    // Loops because another waiter may have filled the slot meanwhile. If epoch 4 is running and
    // two calls for epoch 5 wait, the first to wake starts the attempt; the second finds it in the
    // slot, waits for it and returns.
    while (const auto running = connectionAttempt_) {
        co_await running->done.wait();
        if (!*life) co_return;
        if (running->epoch == epoch) co_return;
        if (connectionAttempt_ == running) connectionAttempt_.reset();
    }
    if (!lifecycleGate_.isCurrent(epoch)) co_return;
    const auto attempt = std::make_shared<Attempt>();
    attempt->epoch = epoch;
    connectionAttempt_ = attempt;
    const std::optional<QString> failure = co_await runConnectionAttempt(epoch);
    // The slot is freed before done is set, so that woken waiters find it empty. The failure is
    // handled after that, which keeps them from waiting for its handling too.
    if (*life && connectionAttempt_ == attempt) connectionAttempt_.reset();
    attempt->done.set();
    if (*life && failure && lifecycleGate_.isCurrent(epoch)) co_await handleAttemptFailure(epoch, *failure);
}

// Returns a text when the attempt failed in a way worth retrying. No text means that it succeeded,
// was overtaken, or met a permanent error whose state is already published, so attemptConnection()
// schedules nothing.
QCoro::Task<std::optional<QString>> AlwaysOnService::runConnectionAttempt(std::uint64_t epoch) {
    // A connection that completes for an old epoch is closed again, as no later step of this
    // attempt will use it.
    const auto connected =
        co_await fenced<bool>(epoch, captureService_.connect(), [this](const bool&) { captureService_.disconnect(); });
    if (!connected) co_return std::nullopt;
    if (!*connected) co_return QStringLiteral("Failed to connect to capture service");
    qCInfo(alwaysOnServiceLog) << "Connected to capture service via IPC";

    const auto status = co_await fenced<CaptureResponse>(epoch, captureService_.getWebRtcStatus());
    if (!status) co_return std::nullopt;
    if (shouldObserveExistingAlwaysOnWorker(*status)) {
        const auto observed = co_await fenced<bool>(epoch, observeExistingWorker(epoch, *status));
        // Stops if the epoch was overtaken or the running worker was adopted. A false answer means
        // that the worker belongs to another account, so the code goes on and starts always-on
        // with the current token.
        if (!observed || *observed) co_return std::nullopt;
    }

    // Refreshed before the token is read below, so that the start call gets the new one.
    if (account_.isTokenExpired()) {
        qCInfo(alwaysOnServiceLog) << "Access token expired, refreshing before starting always-on";
        const auto refreshed = co_await fenced<bool>(epoch, account_.refreshAccessToken());
        if (!refreshed) co_return std::nullopt;
        if (!*refreshed) co_return QStringLiteral("Failed to refresh expired access token");
        qCInfo(alwaysOnServiceLog) << "Access token refreshed successfully";
    }
    const std::optional<QString> accessToken = nonEmpty(account_.accessToken());
    if (!accessToken) {
        qCCritical(alwaysOnServiceLog) << "access_token is null — device cannot register on server without auth token";
        co_return QStringLiteral("No access token available for always-on registration");
    }
    qCInfo(alwaysOnServiceLog).noquote()
        << QStringLiteral("Starting always-on with auth token (len=%1)").arg(accessToken->size());

    const auto started = co_await fenced<CaptureResponse>(
        epoch,
        captureService_.startAlwaysOn(*accessToken, hostName_, account_.refreshToken().value_or(QString()),
                                      account_.serverUrl()),
        [this](const CaptureResponse& late) {
            // A start that succeeded too late would leave a worker running for an old epoch, so it
            // is stopped; after a failed start there is just the connection to drop.
            if (late.success) {
                captureService_.stopWebRtc();
            } else {
                captureService_.disconnect();
            }
        });
    if (!started) co_return std::nullopt;
    if (!started->success) {
        const QString error = started->error.value_or(QString());
        // Permanent errors bypass handleAttemptFailure(): the state becomes Error and no retry is
        // scheduled. An error that is not permanent returns its text and takes the retry path.
        if (!alwaysOnStartErrorIsPermanent(error)) {
            co_return error.isEmpty() ? QStringLiteral("Failed to start always-on mode") : error;
        }
        const QString text = alwaysOnPermanentErrorText(error);
        qCCritical(alwaysOnServiceLog).noquote() << "Always-on startup requires local repair: " + text;
        retryTimer_.reset();
        updateState({.status = AlwaysOnStatus::Error, .errorMessage = text});
        co_return std::nullopt;
    }
    qCInfo(alwaysOnServiceLog) << "Always-on mode started in capture service";
    // A successful start is not yet a registration. The state stays Connecting while polls look
    // for proof of it, and registrationWait_ marks the moment from which they measure the wait.
    startStatusPolling(epoch);
    consecutiveFailures_ = 0;
    registrationWait_ = clock_.steadyNow();
    updateState({.status = AlwaysOnStatus::Connecting, .deviceId = started->deviceId});
    co_return std::nullopt;
}

// Answers whether the running worker has been dealt with. False asks the caller to register again
// with the signed-in account; an overtaken call answers true, so that the caller does not go on to
// start anything.
QCoro::Task<bool> AlwaysOnService::observeExistingWorker(std::uint64_t epoch, CaptureResponse status) {
    const std::optional<QString> current = account_.signedInUserId();
    const Life life = life_;
    const CaptureResponse identity = co_await captureService_.getStoredIdentity();
    if (!*life || !lifecycleGate_.isCurrent(epoch)) co_return true;
    std::optional<QString> running;
    if (identity.success && identity.accessToken) running = userIdFromToken(*identity.accessToken);
    // An unknown signed-in user never matches, even when the running identity is unknown too, so
    // two missing ids do not pass for the same account.
    if (!current || current != running) {
        qCWarning(alwaysOnServiceLog).noquote()
            << "Always-on is running under a different account (running=" + orNull(running) +
                   ", current=" + orNull(current) + "); re-registering with the signed-in token";
        co_return false;
    }
    // The elapsed wait is passed as zero because the wait for this worker starts below, if it is
    // needed at all.
    const auto disposition =
        classifyAlwaysOnPoll(status.deviceId, status.registrationState, status.connected == true, {});
    startStatusPolling(epoch);
    consecutiveFailures_ = 0;
    if (disposition == AlwaysOnPollDisposition::Active) {
        qCInfo(alwaysOnServiceLog) << "Always-on already registered under the current account; reusing it";
        registrationWait_.reset();
        updateState({.status = AlwaysOnStatus::Online, .deviceId = status.deviceId});
        // Started without waiting for it, so a slow or failed PIN update does not hold up adopting
        // the worker.
        if (const auto deviceId = nonEmpty(status.deviceId)) syncPinToServer(*deviceId);
        co_return true;
    }
    if (status.registrationState == u"registering") {
        qCWarning(alwaysOnServiceLog) << "Existing always-on worker is registering; waiting for its ACK";
    } else {
        qCWarning(alwaysOnServiceLog)
            << "Existing always-on worker has no registration ACK proof; waiting for the legacy startup deadline";
    }
    registrationWait_ = clock_.steadyNow();
    updateState({.status = AlwaysOnStatus::Connecting, .deviceId = status.deviceId});
    co_return true;
}

QCoro::Task<> AlwaysOnService::handleAttemptFailure(std::uint64_t epoch, QString error) {
    const Life life = life_;
    qCCritical(alwaysOnServiceLog).noquote() << "Failed to initialize always-on mode: " + error;
    // The count is taken before the wait below, so the delay and the messages belong to this
    // failure even if the member changes meanwhile.
    const int failures = ++consecutiveFailures_;
    co_await nextEventLoopTurn(this);
    if (!*life || !lifecycleGate_.isCurrent(epoch)) co_return;
    // Early failures keep the state at Connecting, with a delay chosen from the count. Once the
    // count reaches the limit, the state becomes Error, yet attempts go on at the fixed background
    // interval until one succeeds or the epoch changes.
    if (failures < kAlwaysOnInitialAttempts) {
        const auto delay = alwaysOnConnectionRetryDelay(failures);
        qCInfo(alwaysOnServiceLog).noquote() << QStringLiteral("Retrying connection in %1ms (attempt %2/%3)")
                                                    .arg(delay.count())
                                                    .arg(failures)
                                                    .arg(kAlwaysOnInitialAttempts);
        updateState(
            {.status = AlwaysOnStatus::Connecting,
             .errorMessage =
                 QStringLiteral("Connection failed, retrying... (%1/%2)").arg(failures).arg(kAlwaysOnInitialAttempts)});
        scheduleAttempt(epoch, delay);
        co_return;
    }
    qCWarning(alwaysOnServiceLog) << "Initial recovery window exhausted; continuing background recovery";
    updateState(
        {.status = AlwaysOnStatus::Error,
         .errorMessage = QStringLiteral("Connection failed: ") + QString(error).remove(QStringLiteral("Exception: "))});
    scheduleAttempt(epoch, kAlwaysOnBackgroundRetry);
}

// Replacing retryTimer_ drops a retry that was still pending, so at most one is waiting at a time.
void AlwaysOnService::scheduleAttempt(std::uint64_t epoch, std::chrono::milliseconds delay) {
    retryTimer_ = clock_.startTimer(delay, [this, epoch] {
        if (lifecycleGate_.isCurrent(epoch)) attemptConnection(epoch);
    });
}

void AlwaysOnService::startStatusPolling(std::uint64_t epoch) {
    pollTimer_.reset();
    // Raising the generation makes polls from an earlier chain stale, so two chains cannot run
    // side by side.
    armPoll(epoch, ++pollGeneration_);
}

// Each timer fires once and arms the next with the same epoch and generation. The chain ends by
// itself as soon as either of them is out of date.
void AlwaysOnService::armPoll(std::uint64_t epoch, std::uint64_t generation) {
    pollTimer_ = clock_.startTimer(kPollPeriod, [this, epoch, generation] {
        if (!lifecycleGate_.isCurrent(epoch) || generation != pollGeneration_) return;
        // The next timer is armed before the poll runs, so the period does not depend on how long
        // the poll takes, and a poll that stops polling also removes this new timer.
        armPoll(epoch, generation);
        pollGate_.run([this, epoch, generation] { return pollStatus(epoch, generation); });
    });
}

void AlwaysOnService::stopStatusPolling() {
    // Dropping the timer alone would not reach a poll already waiting for its answer; the new
    // generation makes that one stale.
    ++pollGeneration_;
    pollTimer_.reset();
}

QCoro::Task<> AlwaysOnService::pollStatus(std::uint64_t epoch, std::uint64_t generation) {
    const Life life = life_;
    const auto stale = [&] { return !*life || !lifecycleGate_.isCurrent(epoch) || generation != pollGeneration_; };
    if (!captureService_.isConnected()) {
        qCWarning(alwaysOnServiceLog) << "Lost connection to capture service";
        stopStatusPolling();
        consecutiveFailures_ = 0;
        co_await captureService_.disconnect();
        // The generation is left out of this check because stopStatusPolling() above has just
        // raised it, so stale() would always be true here. The same holds after the waits in the
        // transient failure case.
        if (!*life || !lifecycleGate_.isCurrent(epoch)) co_return;
        updateState({.status = AlwaysOnStatus::Connecting});
        co_await attemptConnection(epoch);
        co_return;
    }
    const CaptureResponse status = co_await captureService_.getWebRtcStatus();
    // An unsuccessful status answer changes nothing; the next poll asks again.
    if (stale() || !status.success) co_return;
    const auto disposition = classifyAlwaysOnPoll(status.deviceId, status.registrationState, status.connected == true,
                                                  registrationWaitElapsed());
    switch (disposition) {
        // Ends the automatic recovery: polling stops, a pending retry is dropped and none is
        // scheduled, so the Error state stays until a new attempt is started from elsewhere.
        case AlwaysOnPollDisposition::TerminalFailure: {
            const std::optional<QString> error = nonEmpty(status.registrationError);
            qCCritical(alwaysOnServiceLog).noquote()
                << "Always-on registration requires repair: " + error.value_or(QStringLiteral("registration rejected"));
            stopStatusPolling();
            retryTimer_.reset();
            registrationRetries_ = 0;
            updateState({.status = AlwaysOnStatus::Error,
                         .deviceId = status.deviceId,
                         .errorMessage = error.value_or(QStringLiteral(
                             "Host registration failed. Retry after repairing credentials or storage."))});
            co_return;
        }
        case AlwaysOnPollDisposition::RetryTransientFailure: {
            qCWarning(alwaysOnServiceLog) << "Always-on registration failed transiently; scheduling a bounded retry";
            stopStatusPolling();
            co_await captureService_.stopWebRtc();
            if (!*life) co_return;
            co_await captureService_.disconnect();
            if (!*life || !lifecycleGate_.isCurrent(epoch)) co_return;
            // This count is separate from consecutiveFailures_, which a successful start resets.
            // It keeps growing over repeated registration failures until a poll finds the worker
            // active or retryConnection() clears it.
            const auto delay = alwaysOnRegistrationRetryDelay(++registrationRetries_);
            updateState(
                {.status = AlwaysOnStatus::Connecting,
                 .errorMessage = QStringLiteral("Host registration interrupted; retrying in %1ms").arg(delay.count())});
            scheduleAttempt(epoch, delay);
            co_return;
        }
        case AlwaysOnPollDisposition::WaitForRegistration:
        case AlwaysOnPollDisposition::Active:
            break;
    }
    // Applies only once the worker has been seen online. During Connecting a missing connection is
    // left to the registration wait, so a worker that is still registering is not restarted by
    // this branch.
    if (status.connected == false &&
        (state_.status == AlwaysOnStatus::Online || state_.status == AlwaysOnStatus::InSession)) {
        qCWarning(alwaysOnServiceLog) << "WebRTC stopped in service, attempting restart with fresh token";
        co_await attemptConnection(epoch);
        co_return;
    }
    if (disposition == AlwaysOnPollDisposition::Active) applyActiveStatus(status);
}

// Handles a poll that found the worker registered. Listeners hear of it only when the status or
// the device id changed, so repeated identical polls stay silent.
void AlwaysOnService::applyActiveStatus(const CaptureResponse& status) {
    registrationRetries_ = 0;
    registrationWait_.reset();
    const AlwaysOnState previous = state_;
    const AlwaysOnState next = reconcileAlwaysOnObservation(previous, status.deviceId, status.viewerConnected == true,
                                                            status.connected == true);
    if (next.status == previous.status && next.deviceId == previous.deviceId) return;
    if (next.status == AlwaysOnStatus::InSession && previous.status != AlwaysOnStatus::InSession) {
        qCInfo(alwaysOnServiceLog) << "Viewer connected through the capture service";
    } else if (previous.status == AlwaysOnStatus::InSession && next.status == AlwaysOnStatus::Online) {
        qCInfo(alwaysOnServiceLog) << "Viewer disconnected";
    }
    updateState(next);
    // The PIN is sent again only for a new device id: going from Online to InSession on the same
    // device publishes the state but sends nothing.
    if (const auto deviceId = nonEmpty(next.deviceId); deviceId && deviceId != previous.deviceId) {
        syncPinToServer(*deviceId);
    }
}

// Takes the id by value because callers do not wait and their string may be gone before the answer
// comes. No member is touched after the wait, so no life check is needed; a failure is logged and
// not retried here.
QCoro::Task<> AlwaysOnService::syncPinToServer(QString deviceId) {
    const QString pin = account_.devicePin();
    if (pin.isEmpty()) co_return;
    const auto synced = co_await account_.setDevicePin(deviceId, pin);
    if (synced) {
        qCInfo(alwaysOnServiceLog).noquote() << "PIN synced to server for device: " + deviceId;
    } else {
        qCWarning(alwaysOnServiceLog).noquote() << "Failed to sync PIN to server: " + synced.error();
    }
}

std::chrono::milliseconds AlwaysOnService::registrationWaitElapsed() const {
    // Without a running wait the elapsed time is zero.
    if (!registrationWait_) return {};
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steadyNow() - *registrationWait_);
}

void AlwaysOnService::updateState(AlwaysOnState state) {
    // Stored before the signal goes out, so applyActiveStatus() and the poll compare against what
    // listeners were last told.
    state_ = std::move(state);
    Q_EMIT stateChanged(state_);
}

}  // namespace lumaris::app
