/*
 * Brings the host from idle to registered and passes signaling messages on. `startHosting` waits
 * out or joins whatever is in flight, `performStartHosting` numbers the attempt and rolls it back
 * on failure, and `startSteps` does the work in order. The "Registered" message is handled here
 * and turns the state to waiting with the connection code; other messages go to `viewers_`. State
 * changes are published through `updateState`, and the generation number ties message handlers to
 * the start that subscribed them.
 */
#include "host/host_service.hpp"

#include <QHostAddress>
#include <QUrl>

#include "core/task_start.hpp"
#include "host/host_service_log.hpp"

// Host start: single-flight, after any running stop, with the GameStream fast path, the signaling
// connection and the host registration; a failure rolls back what was begun.
namespace lumaris::app {

HostService::HostService(HostServiceParts parts, QObject* parent)
    : HostingControl(parent),
      signaling_(parts.signaling),
      gameStream_(std::move(parts.gameStream)),
      power_(parts.power),
      native_(parts.native),
      viewers_(parts.viewers),
      clock_(parts.clock),
      hostName_(std::move(parts.hostName)),
      ipv4Addresses_(std::move(parts.ipv4Addresses)) {}

// `signaling_` is held by reference and outlives this object's use of it, so the two callbacks
// that capture `this` are replaced with empty ones.
HostService::~HostService() {
    stopGameStreamEndpointMonitoring();
    cancelSignalingSubscriptions();
    signaling_.setHostRegistrationReplayPreparer({});
    signaling_.setHostRegistrationCommittedListener({});
}

// The slot is filled before `fly` is called, because the operation may finish without suspending
// and `fly` must then find its own flight there to clear. The caller's shared pointer stays valid
// after the slot is emptied, so it can still be awaited.
std::shared_ptr<HostService::Flight> HostService::singleFlight(FlightSlot slot, Operation operation) {
    if (this->*slot) return this->*slot;
    auto flight = std::make_shared<Flight>();
    this->*slot = flight;
    fly(QPointer<HostService>(this), slot, flight, std::move(operation));
    return flight;
}

QCoro::Task<> HostService::fly(QPointer<HostService> self, FlightSlot slot, std::shared_ptr<Flight> flight,
                               Operation operation) {
    // The service may be destroyed while the operation runs, hence the guarded pointer. The slot
    // is cleared only if it still holds this flight, and the flight is settled in either case so
    // that its waiters resume.
    const bool result = co_await operation();
    // Cleared first, so that a waiter that resumes may start the next one.
    if (self && (*self).*slot == flight) ((*self).*slot).reset();
    flight->settle(result);
}

// Until the queued call runs, `state_` still holds the old value. Queued calls to one object
// arrive in the order they were posted, so two updates in a row are published in that order, and
// the call is dropped if the service is destroyed first.
void HostService::updateState(HostState state) {
    // Published one turn of the loop later, as screens expect of every change.
    QMetaObject::invokeMethod(
        this,
        [this, state = std::move(state)] {
            state_ = state;
            Q_EMIT hostStateChanged(state_);
        },
        Qt::QueuedConnection);
}

QCoro::Task<bool> HostService::startHosting(HostMode mode) {
    // Other starts and stops can run during each wait, so every condition is tested again from the
    // top afterwards.
    for (;;) {
        if (stopFlight_) {
            co_await Flight::wait(stopFlight_);
            continue;
        }
        // A caller that joins a running start gets that start's result, whichever mode it asked
        // for itself.
        if (startFlight_) co_return co_await Flight::wait(startFlight_);
        if (isHosting_) {
            if (mode_ == mode) {
                qCDebug(hostServiceLog) << "Host mode is already active; skipping duplicate start";
                co_return true;
            }
            // A change of mode is a full stop followed by a new start on the next pass.
            co_await stopHosting();
            continue;
        }
        Operation operation = [this, mode] { return performStartHosting(mode); };
        const auto flight = singleFlight(&HostService::startFlight_, std::move(operation));
        co_return co_await Flight::wait(flight);
    }
}

QCoro::Task<bool> HostService::performStartHosting(HostMode mode) {
    // The number travels through `startSteps` into the message subscription, where
    // `handleRegistered` uses it to ignore messages of an earlier start.
    const std::int64_t generation = ++lifecycleGeneration_;
    // An event that is already set belongs to an earlier run. It is replaced, not cleared, so
    // whoever still holds the old one sees it set, while new waiters wait for this run.
    if (hostingStopped_->isSet()) hostingStopped_ = std::make_shared<AsyncEvent>();
    qCInfo(hostServiceLog).noquote() << QStringLiteral("Starting host mode (mode: %1)...").arg(hostModeName(mode));
    updateState({.status = HostStatus::Initializing, .mode = mode});

    // Filled in by `startSteps` through a reference, so that the rollback knows whether the
    // GameStream start was reached. The variable lives in this coroutine's frame for the whole
    // wait.
    bool gameStreamBegun = false;
    const auto started = co_await startSteps(generation, mode, gameStreamBegun);
    if (started) co_return true;

    // The rollback finishes before the error state is published.
    co_await rollbackFailedLocalHostStart(gameStreamBegun);
    qCCritical(hostServiceLog).noquote() << QStringLiteral("Failed to start hosting: ") + started.error();
    updateState({.status = HostStatus::Error, .errorMessage = started.error(), .mode = HostMode::Local});
    co_return false;
}

QCoro::Task<std::expected<void, QString>> HostService::startSteps(std::int64_t generation, HostMode mode,
                                                                  bool& gameStreamBegun) {
    // Comes before any side effect, so a refused server leads to no permission request, power
    // assertion or GameStream start.
    if (auto safe = checkSignalingIsSafe(); !safe) co_return safe;
    if (mode == HostMode::Service) {
        qCInfo(hostServiceLog) << "Service hosting is unavailable on this platform; using local WebRTC";
        updateState({.status = HostStatus::Initializing, .mode = HostMode::Local});
    }
    requestPermissionsOnce();
    // A refused assertion is only logged; hosting goes on without it.
    if (power_.keepHostReachable()) {
        qCInfo(hostServiceLog) << "macOS waiting-host power assertion active; display may sleep";
    } else {
        qCWarning(hostServiceLog) << "Could not prevent macOS user-idle system sleep while hosting";
    }
    pendingIpv4Observation_ = observeHostIpv4Addresses();

    // Signaling connects while the native host starts; the registration waits for the native host
    // only so long, and a later endpoint is published by a registration replay.
    gameStreamBegun = true;
    // The deadline is a fixed point taken before connecting, so time spent on the signaling
    // connection counts against it: if connecting takes 2 s, the native host has 2 s less left
    // afterwards.
    const auto gameStreamDeadline = clock_.steadyNow() + kGameStreamStartWait;
    const auto gameStreamStart = beginGameStreamFastPath(generation);
    // Both callbacks are installed before connecting, so they are in place from the first
    // connection on.
    signaling_.setHostRegistrationReplayPreparer([this] { return prepareGameStreamHostRegistrationReplay(); });
    signaling_.setHostRegistrationCommittedListener([this] { handleGameStreamHostRegistrationCommitted(); });
    if (auto connected = co_await signaling_.connect(); !connected)
        co_return std::unexpected(connected.error().message);

    // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
    auto answering = awaitGameStreamStart(gameStreamStart, gameStreamDeadline);
    const auto answered = co_await std::move(answering);
    if (!answered) {
        // The unfinished start is kept, not abandoned, so that its late answer can still be used.
        nativeGameStreamStartupPending_ = true;
        lateGameStreamStart_ = gameStreamStart;
        qCInfo(hostServiceLog) << "Native GameStream host is still starting; registering without its endpoint";
    }
    gameStreamHostName_ = hostName_;
    // Two cases collapse into no endpoint here: no answer in time, and an answer without an
    // endpoint. Only the first sets the pending flag, which is what tells them apart later.
    gameStreamEndpoint_ = answered.value_or(std::nullopt);
    gameStreamPublicationPending_ = nativeGameStreamStartupPending_;
    // Cleared before the registration is awaited, so finding it true afterwards means that the
    // endpoint arrived in between.
    freshGameStreamEndpointReady_ = false;
    signalingRotationInFlight_ = false;
    endpointRetryAttempts_ = 0;
    endpointRetryNotBefore_.reset();

    // Must come before `registerHost`, or a "Registered" message that arrives quickly would find
    // no listener.
    subscribeToSignaling(generation);
    auto registered = co_await signaling_.registerHost(hostName_, gameStreamAdvertOf(gameStreamEndpoint_));
    if (!registered) co_return std::unexpected(registered.error().message);

    // Set only once registration has succeeded. Until then a lost connection is not reported to
    // `viewers_`, since the state listener checks this flag.
    isHosting_ = true;
    mode_ = HostMode::Local;
    startGameStreamEndpointMonitoring();
    qCInfo(hostServiceLog) << "Host initialized, waiting for connection code...";
    // A native host that answered while the registration was on its way is published now.
    if (freshGameStreamEndpointReady_) resumeDeferredGameStreamEndpointRefreshIfIdle();
    co_return std::expected<void, QString>{};
}

// Viewers reach the host's screen and input through what signaling carries, so it must not cross
// a network in the clear; a service on loopback (the local double, tests) is exempt.
std::expected<void, QString> HostService::checkSignalingIsSafe() const {
    // Without TLS, only the name localhost or a literal loopback address passes. Any other name
    // leaves `address` null and is refused, even if it would resolve to loopback, because no
    // lookup is made.
    if (signaling_.isTlsProtected()) return {};
    const QString host = QUrl(signaling_.serverUrl()).host();
    const QHostAddress address(host);
    const bool loopback =
        host.compare(u"localhost", Qt::CaseInsensitive) == 0 || (!address.isNull() && address.isLoopback());
    if (loopback) return {};
    return std::unexpected(
        QStringLiteral("Hosting requires a TLS-protected signaling server (wss:// or https://); refusing to host "
                       "over unencrypted signaling to %1")
            .arg(host.isEmpty() ? signaling_.serverUrl() : host));
}

void HostService::requestPermissionsOnce() {
    // The flag is set before the bridge is checked, so later starts repeat neither the requests
    // nor the warning.
    if (permissionsRequested_) return;
    permissionsRequested_ = true;
    if (!native_.isInitialized()) {
        qCWarning(hostServiceLog) << "Cannot request macOS host permissions because the native bridge is not "
                                     "initialized";
        return;
    }
    // Anything but a definite true leads to a request.
    if (native_.hasScreenCapturePermission() != true) {
        qCInfo(hostServiceLog) << "Requesting macOS Screen Recording permission at host start";
        native_.requestScreenCapturePermission();
    }
    if (native_.hasInputPermission() != true) {
        qCInfo(hostServiceLog) << "Requesting macOS Accessibility permission at host start";
        native_.requestInputPermission();
    }
}

// Old subscriptions are dropped first, so that a second start does not handle each message twice.
// The message listener captures the generation by value and keeps the number of its own start.
void HostService::subscribeToSignaling(std::int64_t generation) {
    cancelSignalingSubscriptions();
    signalingStateSubscription_ =
        connect(&signaling_, &SignalingService::connectionStateChanged, this, [this](bool connected) {
            if (!connected && isHosting_) viewers_.signalingLost();
        });
    signalingMessageSubscription_ = connect(&signaling_, &SignalingService::messageReceived, this,
                                            [this, generation](const SignalingMessage& message) {
                                                signalingHandlers_.track(dispatchSignalingMessage(message, generation));
                                            });
}

QCoro::Task<> HostService::dispatchSignalingMessage(SignalingMessage message, std::int64_t generation) {
    if (message.type == u"Registered") {
        handleRegistered(message, generation);
        co_return;
    }
    auto handling = [this](SignalingMessage message, std::int64_t generation) {
        return viewers_.handleSignalingMessage(std::move(message), generation);
    };
    // A failing handler ends here with a log line, so it affects only its own message.
    try {
        co_await startTask(handling, std::move(message), generation);
    } catch (...) {
        qCWarning(hostServiceLog).noquote()
            << QStringLiteral("Signaling message handler failed: ") + describeFailure(std::current_exception());
    }
}

void HostService::handleRegistered(const SignalingMessage& message, std::int64_t generation) {
    // A late message from an earlier start must not overwrite the current state with an old code.
    if (!isCurrent(generation)) return;
    const QString code = message.payload.value(u"connection_code").toString();
    const auto deviceId = acceptedSignalingRegistrationDeviceId(message.payload);
    qCInfo(hostServiceLog).noquote() << QStringLiteral(
                                            "Registered with a redacted connection code; clientId: %1, deviceId: %2")
                                            .arg(message.payload.value(u"client_id").toString(),
                                                 deviceId.value_or(QStringLiteral("null")));
    // A missing or non-string code reads as an empty string and is published as none. The code
    // goes into the state only, while the log line above carries just the two ids.
    updateState({.status = HostStatus::Waiting,
                 .connectionCode = code.isEmpty() ? std::nullopt : std::optional(code),
                 .deviceId = deviceId,
                 .mode = HostMode::Local});
}

}  // namespace lumaris::app
