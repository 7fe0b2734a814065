/*
 * Drives a session from connect through disconnect to disposal. connect() begins a generation,
 * clears any leftover transport, creates the peer, subscribes to signaling and feeds the waiting
 * offers and candidates into one queue. disconnect() begins another generation, which makes that
 * work stale, then tells the host and cleans up. Callers of either wait on a shared flight event,
 * so simultaneous calls join one run. State changes go through publishLater, which ties them to
 * the generation current when they were made, so the order of beginning a generation and
 * publishing matters.
 */
#include "session/remote_session_notifier.hpp"

#include "core/bounded_task.hpp"
#include "core/task_start.hpp"
#include "session/remote_session_log.hpp"

namespace lumaris::app {

// The services are moved into services_ first, so the later initialisers read the member and not
// the parameter. The callbacks given to the helpers read this object's members when called, so a
// helper sees the channel, generation and flags of that moment rather than those of construction.
RemoteSessionNotifier::RemoteSessionNotifier(RemoteSessionServices services, QString hostId, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      clock_(services_.clock),
      hostId_(std::move(hostId)),
      refusals_(clock_, remoteSessionLog()),
      binding_(hostId_, services_.signaling.acceptedSessionIdFor(hostId_)),
      signalingTail_(std::make_shared<AsyncEvent>()),
      monitors_(RemoteMonitorSelectionContext{.clock = clock_,
                                              .tracker = tracker_,
                                              .connectionManager = services_.connectionManager,
                                              .settings = services_.settings,
                                              .sessionWorkBlocked = [this] { return sessionWorkBlocked(); },
                                              .companionMode = [this] { return companionMode_; },
                                              .channel = [this]() -> MonitorControlSend {
                                                  // The returned function holds its own reference, so
                                                  // the channel outlives a replacement of the member
                                                  // until the send is done. Without a channel an empty
                                                  // function is returned, which callers must test for.
                                                  const ChannelHandle channel = monitorControlChannel();
                                                  if (!channel) return {};
                                                  return [channel](const std::string& text) {
                                                      return channel->send(text);
                                                  };
                                              },
                                              .connectionGeneration = [this] { return lifecycle_.generation(); },
                                              .connectionActive = [this] { return !lifecycle_.isClosed(); }}),
      clipboard_(RemoteSessionClipboardContext{.clock = clock_,
                                               .tracker = tracker_,
                                               .settings = services_.settings,
                                               .sessionWorkBlocked = [this] { return sessionWorkBlocked(); },
                                               .disposed = [this] { return disposed_; },
                                               .makeIo = services_.clipboard}) {
    // An event already set stands for an empty queue: waiting for the tail then returns at once.
    signalingTail_->set();
    quality_ = std::make_unique<WebRtcQualityController>(
        WebRtcQualityContext{.clock = clock_,
                             .tracker = tracker_,
                             .sessionWorkBlocked = [this] { return sessionWorkBlocked(); },
                             .inputChannel = [this] { return inputChannel_; }});
    signalingConnection_ = QObject::connect(&services_.signaling, &SignalingService::connectionStateChanged, this,
                                            [this](bool connected) { onSignalingConnectionChanged(connected); });
}

RemoteSessionNotifier::~RemoteSessionNotifier() {
    // dispose() returns at once if it already ran. lifetime_ goes with the members afterwards,
    // which is how coroutines still suspended learn that they must not touch this object.
    dispose();
}

QString RemoteSessionNotifier::hostId() const {
    return binding_.peerId().value_or(hostId_);
}

bool RemoteSessionNotifier::sessionWorkBlocked() const {
    return disposed_ || closing_ || tracker_.isClosed();
}

bool RemoteSessionNotifier::isCurrent(const Lifetime& lifetime, std::int64_t generation) const {
    // The order matters: the weak reference belongs to the caller's coroutine, and members may be
    // read only once it shows that the object still exists. Work started for generation 3 fails
    // the last test once generation 4 has begun.
    return !lifetime.expired() && !lifecycle_.isClosed() && lifecycle_.generation() == generation;
}

bool RemoteSessionNotifier::isCurrentPeer(std::int64_t generation, const webrtc::PeerConnection* peer) const {
    // The peer is compared by address and not dereferenced, so a callback of a replaced peer is
    // turned away even within the same generation. The test for null keeps a null argument from
    // matching an empty peer_.
    return !sessionWorkBlocked() && !lifecycle_.isClosed() && lifecycle_.generation() == generation && peer &&
           peer == peer_.get();
}

std::optional<QString> RemoteSessionNotifier::boundHostId() const {
    // While a rebind is pending for the current generation the stored pair belongs to the earlier
    // session, so none is given out. boundSessionId() follows the same rule, so host and session
    // are withheld together.
    if (binding_.pendingRebindGeneration() == lifecycle_.generation()) return std::nullopt;
    return binding_.peerId();
}

std::optional<QString> RemoteSessionNotifier::boundSessionId() const {
    if (!boundHostId()) return std::nullopt;
    return binding_.sessionId();
}

// Publication waits for the next turn of the loop and is dropped when the generation it was made
// for has ended meanwhile, so that a state of an old generation is never shown.
void RemoteSessionNotifier::publishLater(std::function<void(SessionState& state)> apply) {
    if (disposed_) return;
    const std::int64_t generation = lifecycle_.generation();
    // With this object as context, Qt discards the queued call if the object is destroyed first,
    // so the lambda may use members.
    QMetaObject::invokeMethod(
        this,
        [this, apply = std::move(apply), generation] {
            if (disposed_ || lifecycle_.isClosed() || lifecycle_.generation() != generation) return;
            // Applied to the state as it is on that turn, not to a copy taken earlier, so two
            // changes queued in a row both take effect, each with its own signal.
            apply(state_);
            Q_EMIT stateChanged(state_);
        },
        Qt::QueuedConnection);
}

void RemoteSessionNotifier::updateState(const SessionStateChange& change) {
    publishLater([change](SessionState& state) { state = state.copyWith(change); });
}

void RemoteSessionNotifier::updateStats(SessionStats stats) {
    publishLater([stats = std::move(stats)](SessionState& state) { state.stats = stats; });
}

void RemoteSessionNotifier::setReconnectInfo(QString hostId, std::optional<QString> pin,
                                             std::optional<QString> hostPlatform) {
    // Host and PIN are replaced outright, so passing no PIN forgets the earlier one, while a
    // missing or blank platform leaves the known one in place.
    reconnectHostId_ = std::move(hostId);
    reconnectPin_ = std::move(pin);
    if (hostPlatform && !hostPlatform->trimmed().isEmpty()) hostPlatform_ = std::move(hostPlatform);
}

void RemoteSessionNotifier::markGameStreamSignalingRecoveryFailed() {
    if (sessionWorkBlocked()) return;
    // Reconnecting is ended first, so that the error is not published while an attempt still
    // counts as running.
    finishReconnect();
    updateState({.status = SessionStatus::Error, .errorMessage = kHostStoppedAnswering});
}

void RemoteSessionNotifier::onSignalingConnectionChanged(bool connected) {
    if (sessionWorkBlocked()) return;
    if (connected) {
        // Signaling is back: a companion that is wanted but not open gets a full set of attempts
        // again and is retried without the usual delay.
        if (companionMode_ && !companionChannelOpen()) {
            companion_.attempts = 0;
            scheduleCompanionRetry(true);
        }
        return;
    }
    // Signaling was lost: recovery is asked for only with a complete pair, since it must name the
    // exact session to restore.
    const auto host = boundHostId();
    const auto session = boundSessionId();
    if (host && session) services_.connectionManager.beginGameStreamSignalingRecovery(*host, *session, {});
}

QCoro::Task<> RemoteSessionNotifier::connect() {
    if (sessionWorkBlocked()) co_return;
    // A set-up already running is joined: this caller waits for the same event and begins no
    // generation, which would make the running work stale.
    if (const auto flight = connectFlight_) {
        co_await flight->wait();
        co_return;
    }
    retireFreshPeerAuthorization();
    const auto generation = lifecycle_.beginGeneration();
    if (!generation) co_return;
    // A disconnect still running ends the session before this one: a later disconnect must end
    // this one, not wait for that.
    disconnectFlight_.reset();
    // A new session of this host: it answers the pair the direct connect was just accepted for,
    // never the one an earlier session of this process was bound to.
    binding_ = SessionPeerBinding(hostId_, services_.signaling.acceptedSessionIdFor(hostId_));
    // The new session starts with an empty queue and does not wait behind messages of the one
    // before.
    resetSignalingQueue();
    const auto flight = std::make_shared<AsyncEvent>();
    // Stored before runConnect() is called, because a QCoro task starts running at once. It may
    // even finish inside that call and clear the member, which is why the wait below uses the
    // local copy.
    connectFlight_ = flight;
    tracker_.track(runConnect(*generation, flight));
    co_await flight->wait();
}

QCoro::Task<> RemoteSessionNotifier::runConnect(std::int64_t generation, std::shared_ptr<AsyncEvent> flight) {
    const Lifetime lifetime = lifetime_;
    co_await connectGeneration(generation);
    // The member is cleared only while it still holds this run's event. The event itself is set
    // even when the object is gone, because those waiting share it and would otherwise never
    // resume.
    if (!lifetime.expired() && connectFlight_ == flight) connectFlight_.reset();
    flight->set();
}

QCoro::Task<> RemoteSessionNotifier::connectGeneration(std::int64_t generation) {
    const Lifetime lifetime = lifetime_;
    qCInfo(remoteSessionLog).noquote() << QStringLiteral("Connecting to host: ") + hostId();
    printRemoteSessionLine(QStringLiteral("Starting connection to host: ") + hostId());
    connectFailure_.reset();
    std::optional<QString> failure;
    // A leftover of any of the three transports has to go before a new peer is made; a clean-up
    // that does not complete counts as a failed connect, so no new peer is set beside a
    // half-closed one.
    if (peer_ || file_.peer || companion_.peer) {
        qCInfo(remoteSessionLog) << "Cleaning up existing connection before reconnecting...";
        printRemoteSessionLine(QStringLiteral("Cleaning up existing peer connection..."));
        const bool cleaned = co_await cleanupWithin(kCleanupLimit, kCleanupTimedOut);
        // The clean-up suspended, so a disconnect or the object's destruction may have come in
        // between; from here the work belongs to nobody and must leave the state alone.
        if (!isCurrent(lifetime, generation)) co_return;
        if (!cleaned) failure = QStringLiteral("Connection cleanup timed out");
    }
    if (!failure) {
        // Also wipes what the previous session reported about its cursor and remote input, which
        // would otherwise be shown for the new one.
        updateState({.status = SessionStatus::Connecting,
                     .cursorEmbeddedInVideo = false,
                     .remoteInputAvailable = true,
                     .clearRemoteInputUnavailableReason = true});
        if (const auto created = createPeerConnection(generation); !created) failure = created.error();
    }
    if (failure) {
        qCCritical(remoteSessionLog).noquote() << QStringLiteral("Failed to connect: ") + *failure;
        printRemoteSessionLine(QStringLiteral("Connection error: ") + *failure);
        updateState({.status = SessionStatus::Error, .errorMessage = *failure});
        // Set directly, while the error state above is only queued, so a caller resumed by the
        // flight can already read the reason.
        connectFailure_ = failure;
        co_return;
    }
    printRemoteSessionLine(QStringLiteral("Peer connection created for host: ") + hostId());
    // The subscription comes before the waiting messages are fetched, with no suspension between
    // the two, so a message is either in the waiting lists or delivered live.
    subscribeToSignaling(generation);

    const QList<SignalingMessage> offers = services_.signaling.consumePendingSdpOffers();
    if (!offers.isEmpty()) {
        qCInfo(remoteSessionLog).noquote()
            << QStringLiteral("Found %1 pending SDP offer(s), processing now").arg(offers.size());
        for (const SignalingMessage& offer : offers) enqueueSignalingMessage(offer, generation);
    } else {
        qCInfo(remoteSessionLog) << "Waiting for SDP offer from host...";
        printRemoteSessionLine(QStringLiteral("Waiting for SDP offer from host: ") + hostId());
    }
    // Queued behind the offers, since a candidate can be applied only once the remote description
    // of its offer is in place.
    const QList<SignalingMessage> candidates = services_.signaling.consumePendingIceCandidates();
    if (!candidates.isEmpty()) {
        qCInfo(remoteSessionLog).noquote()
            << QStringLiteral("Found %1 pending ICE candidates, processing them now").arg(candidates.size());
        printRemoteSessionLine(QStringLiteral("Processing %1 pending ICE candidates").arg(candidates.size()));
        for (const SignalingMessage& candidate : candidates) enqueueSignalingMessage(candidate, generation);
    }
    // The copy fixes the point waited for: messages queued later put a new tail in the member and
    // do not prolong this connect. With nothing queued the wait ends at once, so connect() can
    // complete before the host has made an offer.
    const auto tail = signalingTail_;
    co_await tail->wait();
}

void RemoteSessionNotifier::subscribeToSignaling(std::int64_t generation) {
    // The earlier subscription is dropped first; a second one in the same generation would
    // otherwise queue each message twice.
    QObject::disconnect(signalingMessages_);
    signalingMessages_ = QObject::connect(&services_.signaling, &SignalingService::messageReceived, this,
                                          [this, generation](const SignalingMessage& message) {
                                              if (lifecycle_.isClosed() || lifecycle_.generation() != generation) {
                                                  return;
                                              }
                                              enqueueSignalingMessage(message, generation);
                                          });
}

void RemoteSessionNotifier::resetSignalingQueue() {
    // A new event instead of a reset of the old one: messages of the earlier queue still hold
    // theirs and can finish without touching the new queue.
    signalingTail_ = std::make_shared<AsyncEvent>();
    signalingTail_->set();
}

QCoro::Task<bool> RemoteSessionNotifier::cleanupWithin(std::chrono::milliseconds limit, QStringView timeoutView,
                                                       QStringView errorView) {
    // Copies, so that nothing of the caller's texts is read after the first suspension.
    const QString timeoutWarning = timeoutView.toString();
    const QString errorPrefix = errorView.toString();
    // The handlers capture only texts, not this object, so they may run after it has been
    // destroyed.
    BoundedTaskHandlers handlers{
        .onError =
            [errorPrefix](std::exception_ptr error) {
                qCWarning(remoteSessionLog).noquote() << errorPrefix + describeFailure(error);
            },
        .onTimeout = [timeoutWarning] { qCWarning(remoteSessionLog).noquote() << timeoutWarning; }};
    // A plain lambda that returns the task and is no coroutine itself, so no suspended frame
    // refers back to its capture.
    BoundedTask cleanup = [this]() -> QCoro::Task<> { return cleanupConnection(); };
    const BoundedTaskOutcome outcome = co_await runBoundedTask(clock_, std::move(cleanup), limit, std::move(handlers));
    co_return outcome == BoundedTaskOutcome::Completed;
}

QCoro::Task<> RemoteSessionNotifier::disconnect() {
    if (disposed_) co_return;
    // The local copy is needed because runDisconnect() may finish at once and clear the member
    // before the wait below.
    auto flight = disconnectFlight_;
    if (!flight) {
        flight = std::make_shared<AsyncEvent>();
        disconnectFlight_ = flight;
        tracker_.track(runDisconnect(flight));
    }
    co_await flight->wait();
}

void RemoteSessionNotifier::endSessionAsTheApplicationEnds() {
    // With either half of the pair missing nothing is sent, since the message must name one exact
    // session.
    const auto host = boundHostId();
    const auto session = boundSessionId();
    if (host && session) services_.signaling.endSession(*host, *session);
}

QCoro::Task<> RemoteSessionNotifier::runDisconnect(std::shared_ptr<AsyncEvent> flight) {
    const Lifetime lifetime = lifetime_;
    co_await disconnectSession();
    // connect() may have dropped this flight and a later disconnect stored its own while the
    // clean-up was suspended; the comparison keeps this older run from clearing the newer one.
    if (!lifetime.expired() && disconnectFlight_ == flight) disconnectFlight_.reset();
    flight->set();
}

QCoro::Task<> RemoteSessionNotifier::disconnectSession() {
    qCInfo(remoteSessionLog).noquote() << QStringLiteral("Disconnecting from host: ") + hostId();
    printRemoteSessionLine(QStringLiteral("Disconnecting from host: ") + hostId());
    // Read before the new generation begins, because boundHostId() compares against the current
    // one: with a rebind pending for generation 4 it gives none, but once 5 has begun the
    // comparison no longer matches and the earlier session's pair could be given out.
    const auto host = boundHostId();
    const auto session = boundSessionId();
    retireFreshPeerAuthorization();
    (void)lifecycle_.beginGeneration();
    memoryTimer_.reset();
    firstFrameTimer_.reset();
    readiness_.invalidate();
    finishReconnect();
    // Wakes a reconnect attempt that waits on this event, instead of leaving it to run into its
    // time limit.
    if (attemptInvalidated_) attemptInvalidated_->set();
    reconnectHostId_.reset();
    hostPlatform_.reset();
    // Published after the new generation has begun; under the old one publishLater() would drop it
    // as stale and the viewer would never see the session end.
    updateState({.status = SessionStatus::Disconnected, .cursorEmbeddedInVideo = false});
    if (host && session) {
        services_.signaling.endSession(*host, *session);
    } else {
        qCWarning(remoteSessionLog) << "Session has no exact signaling epoch; performing local teardown without "
                                       "disconnecting the process-wide multi-monitor socket";
    }
    // The result is not used: the session is already over for the viewer and the host, even if
    // closing the transport takes too long.
    co_await cleanupWithin(kCleanupLimit, kCleanupTimedOut);
}

void RemoteSessionNotifier::dispose() {
    if (disposed_) return;
    // The flags come first, so that whatever the steps below set off already finds session work
    // blocked.
    disposed_ = closing_ = true;
    tracker_.close();
    companionMode_ = false;
    companion_.retryTimer.reset();
    companion_.offerTimer.reset();
    // From here isCurrent() is false for each generation and publications still queued are
    // dropped, so disposal itself announces no state change.
    lifecycle_.close();
    statsGate_.close();
    finishReconnect();
    if (attemptInvalidated_) attemptInvalidated_->set();
    reconnectHostId_.reset();
    hostPlatform_.reset();
    memoryTimer_.reset();
    QObject::disconnect(signalingConnection_);
    // Taken out of the member before the call, so it cannot run a second time if the callback
    // leads back here. It also runs ahead of the clean-up below, while the transport still exists.
    if (const auto reset = std::exchange(transportReset_, {})) {
        try {
            reset();
        } catch (...) {
            // The screen is going away with the session; its failure changes nothing here.
        }
    }
    // The listeners are emptied because the screen that set them may be gone before the clean-up
    // ends; this also frees what they captured.
    remoteStreamCallback_ = {};
    fileChannelListener_ = {};
    cursorListener_ = {};
    displayModesListener_ = {};
    monitors_.setMonitorInfoListener({});
    clipboard_.releaseClipboardSettingWatch();
    // Started but not awaited, since dispose() is also called by the destructor and cannot
    // suspend. It runs until its first suspension before dispose() returns, and unlike the other
    // clean-ups here it has no time limit.
    tracker_.track(cleanupConnection());
}

}  // namespace lumaris::app
