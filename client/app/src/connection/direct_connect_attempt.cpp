/*
 * Drives one connection attempt through signaling. The run connects, subscribes and sends its
 * request or waits for registration, then suspends on a shared result that replies, the deadline,
 * an invalidation or a detach settle. Callbacks hold weak pointers, so they never keep an attempt
 * alive. Giving up has two sides: the caller gets its error at once, while a session the host has
 * granted, or may still grant, is ended separately.
 */
#include "connection/direct_connect_attempt.hpp"

#include "connection/connection_log.hpp"
#include "connection/connection_manager_notifier.hpp"
#include "signaling/signaling_peer_messages.hpp"
#include "signaling/signaling_uuid.hpp"

// The attempt's life: preparing and sending the request, its deadline, and how an attempt that
// was given up retires what the host granted it.
namespace lumaris::app {

DirectConnectAttempt::DirectConnectAttempt(DirectConnectServices& services, QString deviceId,
                                           std::optional<QString> pin, QString codec, DirectConnectOptions options)
    : services_(services),
      deviceId_(std::move(deviceId)),
      pin_(std::move(pin)),
      codec_(std::move(codec)),
      options_(std::move(options)),
      requestId_(newUuidV4()) {}

// A Qt connection handle does not disconnect when it is destroyed, so this has to be done
// explicitly.
DirectConnectAttempt::~DirectConnectAttempt() {
    endSubscription();
}

bool DirectConnectAttempt::isCurrent() const {
    // Tested first so that a detached attempt no longer reaches the manager. A recovery-only
    // attempt without an epoch is never current, and a missing caller predicate counts as consent.
    if (detached_) return false;
    if (options_.gameStreamRecoveryOnly &&
        !(options_.gameStreamRecoveryEpoch &&
          services_.manager.isGameStreamRecoveryEpochLive(*options_.gameStreamRecoveryEpoch))) {
        return false;
    }
    return !options_.attemptIsCurrent || options_.attemptIsCurrent();
}

void DirectConnectAttempt::fail(ConnectionError error) {
    // Stopping the deadline before settling keeps a time-out from firing on an attempt that
    // already has its result.
    deadline_.reset();
    completer_->settle(std::unexpected(std::move(error)));
}

void DirectConnectAttempt::complete(const QString& hostClientId) {
    deadline_.reset();
    completer_->settle(hostClientId);
}

QCoro::Task<DirectConnectAttempt::Result> DirectConnectAttempt::run(std::chrono::milliseconds remaining) {
    // Keeps the attempt alive across the suspensions below, even if the service is destroyed and
    // drops its own pointer.
    const auto self = shared_from_this();
    running_ = true;
    // Clears running_ on every way out, exceptions included. Being declared after self, it is
    // destroyed before self lets go of the attempt that it refers to.
    const struct Finish {
        bool& running;
        ~Finish() { running = false; }
    } finish{running_};
    const auto cancelled = [] {
        return ConnectionError::cancelled(QStringLiteral("Direct connection attempt was cancelled"));
    };
    if (!isCurrent()) co_return std::unexpected(cancelled());
    fallbackCodec_ = effectiveDirectConnectCodec(codec_, services_.receiverCodecs);
    if (!isCurrent()) co_return std::unexpected(cancelled());

    const ConnectionTransportPolicy policy = services_.settings.settings().transportPolicy();
    const bool reuse = options_.reuseExistingWebRtcSession;
    const bool recoveryOnly = options_.gameStreamRecoveryOnly;
    const bool grantOnly = static_cast<bool>(options_.onLaunchGrant);
    // With GameStreamOnly, a fresh attempt goes GameStream first without fallback, but reusing a
    // WebRTC session flips both values. Grant-only and recovery-only attempts go GameStream first
    // without fallback under any policy.
    allowWebRtcFallback_ =
        !grantOnly && !recoveryOnly && (reuse || policy != ConnectionTransportPolicy::GameStreamOnly);
    gameStreamFirst_ = grantOnly || recoveryOnly || (!reuse && policy != ConnectionTransportPolicy::WebRtcOnly);
    // A GameStream-first request carries the codec as the caller gave it; otherwise it carries the
    // one worked out from the receiver's codecs.
    primaryCodec_ = gameStreamFirst_ ? codec_ : fallbackCodec_;
    qCInfo(connectionServiceLog).noquote()
        << QStringLiteral("Direct connecting to device: %1 (primary codec=%2, WebRTC fallback=%3)")
               .arg(deviceId_, primaryCodec_, fallbackCodec_);
    if (!recoveryOnly && !reuse) services_.signaling.clearPendingMessages();

    // The signaling connect counts against the attempt's time too, so that no wait is unbounded.
    deadline_ = services_.clock.startTimer(remaining, [weak = weak_from_this()] {
        if (const auto attempt = weak.lock()) attempt->onTimeout();
    });
    const auto connected = co_await services_.signaling.connect();
    // The deadline or a detach may have settled the result during the connect. Leaving here keeps
    // the code below from using signaling after a detach.
    if (detached_ || completed()) co_return *completer_->value();
    if (!connected) {
        fail(ConnectionError::failed(connected.error().message));
        co_return *completer_->value();
    }
    if (!isCurrent()) {
        fail(cancelled());
        co_return *completer_->value();
    }

    // Listening starts before anything is sent, so that a quick answer to the registration or
    // request is not missed.
    subscribe();
    const auto cancelWhenSet = [this](const std::shared_ptr<AsyncEvent>& event) {
        // The event is only a prompt to look again: cancelStaleAttempt does nothing while the
        // attempt is still current.
        event->whenSet([weak = weak_from_this()] {
            if (const auto attempt = weak.lock()) attempt->cancelStaleAttempt();
        });
    };
    if (recoveryOnly && options_.gameStreamRecoveryEpoch) {
        cancelWhenSet(services_.manager.gameStreamRecoveryInvalidated(*options_.gameStreamRecoveryEpoch));
    }
    if (options_.attemptInvalidated) cancelWhenSet(options_.attemptInvalidated);

    // The invalidation signals may have given the attempt up already.
    if (!completed()) {
        if (const auto& clientId = services_.signaling.clientId()) {
            qCInfo(connectionServiceLog).noquote()
                << QStringLiteral("Already registered (clientId=%1), sending DirectConnectRequest directly")
                       .arg(*clientId);
            sendRequest();
        } else if (services_.signaling.remembersHostRegistration()) {
            // A viewer registration would replace host mode's, whose replay is under way: its
            // answer sends the request instead.
            qCInfo(connectionServiceLog) << "Waiting for host mode's registration to be answered";
        } else if (const auto registered = services_.signaling.registerViewer(services_.localHostName); !registered) {
            // A failed registration does not end the attempt. It stays subscribed, and the
            // deadline bounds the wait.
            qCWarning(connectionServiceLog).noquote()
                << QStringLiteral("Viewer registration waits for signaling: ") + registered.error().message;
        }
    }
    co_return co_await AsyncResult<Result>::wait(completer_);
}

void DirectConnectAttempt::sendRequest() {
    if (!isCurrent()) {
        cancelStaleAttempt();
        return;
    }
    const auto& clientId = services_.signaling.clientId();
    if (!clientId || clientId->isEmpty()) {
        endSubscription();
        fail(ConnectionError::state(QStringLiteral("Cannot request a direct connection before viewer registration")));
        return;
    }
    // Kept so that the WebRTC fallback can compare it with the signaling id of that moment and
    // notice a changed identity.
    viewerClientId_ = *clientId;
    requestSent_ = true;
    // A host without a PIN may refuse an empty one, so "no PIN" always travels as null.
    const std::optional<QString> pin = pin_ && !pin_->isEmpty() ? pin_ : std::nullopt;
    const auto sent = services_.signaling.send(
        buildDirectConnectRequestMessage(deviceId_, requestId_, pin, primaryCodec_, gameStreamFirst_));
    if (!sent) {
        endSubscription();
        fail(ConnectionError::failed(sent.error().message));
    }
}

void DirectConnectAttempt::subscribe() {
    SignalingService& signaling = services_.signaling;
    // With signaling as the context object, Qt drops the connection when signaling is destroyed.
    // The weak pointer covers the attempt going first.
    messages_ = QObject::connect(&signaling, &SignalingService::messageReceived, &signaling,
                                 [weak = weak_from_this()](const SignalingMessage& message) {
                                     if (const auto attempt = weak.lock()) attempt->onMessage(message);
                                 });
    streamErrors_ = QObject::connect(&signaling, &SignalingService::socketErrorOccurred, &signaling,
                                     [weak = weak_from_this()](const QString& error) {
                                         if (const auto attempt = weak.lock()) attempt->onStreamError(error);
                                     });
}

void DirectConnectAttempt::endSubscription() {
    // The exchange leaves empty handles behind, which makes listening() false and lets this method
    // run repeatedly without effect.
    QObject::disconnect(std::exchange(messages_, {}));
    QObject::disconnect(std::exchange(streamErrors_, {}));
    staleListenTimer_.reset();
}

void DirectConnectAttempt::detach() {
    endSubscription();
    deadline_.reset();
    // Set before the result is settled, so that code continuing after the settlement sees that the
    // services are off limits.
    detached_ = true;
    completer_->settle(
        std::unexpected(ConnectionError::cancelled(QStringLiteral("Direct connection attempt cancelled"))));
}

void DirectConnectAttempt::cancelStaleAttempt() {
    // Invalidation events and other callers may come here with an attempt that is still valid; it
    // then goes on unchanged.
    if (isCurrent() || detached_) return;
    stale_ = true;
    fail(ConnectionError::cancelled(QStringLiteral("Direct connection attempt cancelled")));
    // A pair already accepted is retired now. Otherwise the attempt listens for kStaleListening,
    // 12 seconds, for a late grant; a repeated call does not restart that time.
    if (retireAcceptedPair() || staleListenTimer_ || !listening()) return;
    staleListenTimer_ = services_.clock.startTimer(kStaleListening, [weak = weak_from_this()] {
        if (const auto attempt = weak.lock()) attempt->endSubscription();
    });
}

bool DirectConnectAttempt::retireAcceptedPair() {
    if (!acceptedHostClientId_ || !acceptedSessionId_) return false;
    // Taking both ids out means a second call finds nothing and returns false, so the same
    // accepted session is ended only once.
    const QString host = *std::exchange(acceptedHostClientId_, std::nullopt);
    const QString session = *std::exchange(acceptedSessionId_, std::nullopt);
    services_.signaling.endSession(host, session);
    endSubscription();
    return true;
}

void DirectConnectAttempt::onTimeout() {
    if (completed()) return;
    qCWarning(connectionServiceLog) << "Connection timeout";
    // Marked stale before failing, so that a route selection still under way sees through its
    // isCurrent predicate that the attempt is over.
    stale_ = true;
    fail(ConnectionError::timeout(QStringLiteral("Connection timeout")));
    if (options_.gameStreamRecoveryOnly && options_.gameStreamRecoveryEpoch) {
        // The epoch is cancelled first because cancelStaleAttempt returns early for an attempt
        // that is still current. Attempts outside recovery get no late listening: without an
        // accepted pair they unsubscribe at once.
        services_.manager.cancelGameStreamRecoveryEpoch(*options_.gameStreamRecoveryEpoch);
        if (!retireAcceptedPair()) cancelStaleAttempt();
    } else if (!retireAcceptedPair()) {
        endSubscription();
    }
}

}  // namespace lumaris::app
