/*
 * Moves a connection to WebRTC, either as a plain connect or after GameStream has failed.
 * useWebRtcFallback refuses or passes on to connectWebRtc, which connects the host's viewer
 * session or, for a fallback, runs authorizeFreshWebRtcFallback. That step must end the old
 * signaling pair before it requests a new one, and it replaces hostPeer_ and signalingSession_
 * only once the new pair is confirmed. The generation travels through all of them, so that an
 * attempt overtaken by a newer one ends with false instead of an error.
 */
#include "connection/connection_log.hpp"
#include "connection/connection_manager_notifier.hpp"
#include "connection/connection_service.hpp"
#include "core/clock_delay.hpp"

// The WebRTC path of the connection manager: a plain WebRTC connect, and the fallback from a
// failed GameStream session to WebRTC with the same host, authorised afresh.
namespace lumaris::app {

QCoro::Task<bool> ConnectionManagerNotifier::useWebRtcFallback(DeviceInfo target, std::int64_t generation,
                                                               QString reason) {
    // A target marked recovery-only fails here even where the transport policy would allow WebRTC.
    const bool fallbackDisabled = target.gameStreamRecoveryOnly ||
                                  settings_.settings().transportPolicy() == ConnectionTransportPolicy::GameStreamOnly;
    if (fallbackDisabled) {
        qCWarning(connectionManagerLog).noquote()
            << QStringLiteral("GameStream failed and fallback is disabled: ") + reason;
        setStateWhenCurrent(generation, {.phase = ConnectionPhase::Failed,
                                         .isConnected = false,
                                         .errorMessage = QStringLiteral("GameStream connection failed: ") + reason});
        co_return false;
    }
    qCInfo(connectionManagerLog).noquote() << reason + QStringLiteral("; retaining WebRTC");
    // An overtaken attempt stops without setting a state.
    if (!isCurrent(generation)) co_return false;
    WebRtcConnect how{.fallbackReason = std::move(reason), .requestHostFallback = true};
    co_return co_await connectWebRtc(std::move(target), generation, std::move(how));
}

void ConnectionManagerNotifier::restoreWebRtcAudio() {
    // The exchange empties the member before the call, so a second restore does nothing.
    if (WebRtcViewerSession* muted = std::exchange(mutedWebRtcAudio_, nullptr)) muted->setRemoteAudioEnabled(true);
}

QCoro::Task<bool> ConnectionManagerNotifier::connectWebRtc(DeviceInfo target, std::int64_t generation,
                                                           WebRtcConnect how) {
    const Lifetime lifetime = lifetime_;
    if (!isCurrent(generation)) co_return false;
    restoreWebRtcAudio();
    setState({.mode = ConnectionMode::WebRtcP2P,
              .phase = ConnectionPhase::WebRtcFallbackConnecting,
              .isConnected = false,
              .clearGameStreamMedia = true});
    qCInfo(connectionManagerLog) << "WebRTC STUN P2P fallback selected (TURN disabled)";

    // Three results are possible: true for connected, false for overtaken, and an error that is
    // shown as Failed. This first error stands when the target has no host client id.
    std::expected<bool, QString> outcome = std::unexpected(QStringLiteral("No WebRTC fallback session is available"));
    if (!target.hostClientId.isEmpty()) {
        WebRtcViewerSession& session = viewerSessions_.sessionFor(target.hostClientId);
        if (how.requestHostFallback) {
            outcome = co_await authorizeFreshWebRtcFallback(std::move(target), generation, session,
                                                            std::move(how.fallbackReason));
        } else {
            const auto connected = co_await session.connect();
            outcome = connected ? std::expected<bool, QString>(true) : std::unexpected(connected.error());
        }
        if (lifetime.expired()) co_return false;
        // A connect that succeeds after a newer one has begun is turned into false here.
        if (outcome && *outcome) outcome = isCurrent(generation);
    }
    if (outcome) co_return *outcome;
    qCCritical(connectionManagerLog).noquote() << QStringLiteral("WebRTC connection error: ") + outcome.error();
    setStateWhenCurrent(generation, {.phase = ConnectionPhase::Failed,
                                     .isConnected = false,
                                     .errorMessage = QStringLiteral("WebRTC connection failed: ") + outcome.error()});
    co_return false;
}

// Works in a fixed order: prepare an authorization on the viewer session, end the old pair, ask
// the host for a new one, then complete the authorization with what the host granted. Once
// prepared, an authorization that is not completed has to be withdrawn, which is why the failure
// exits below await withdraw first.
QCoro::Task<std::expected<bool, QString>> ConnectionManagerNotifier::authorizeFreshWebRtcFallback(
    DeviceInfo target, std::int64_t generation, WebRtcViewerSession& session, std::optional<QString> fallbackReason) {
    const Lifetime lifetime = lifetime_;
    // Checked before anything is prepared, so there is nothing to withdraw. The flag is false
    // during a signaling recovery window and is set again at the end of this function.
    if (!routeReady_)
        co_return std::unexpected(QStringLiteral("GameStream logical session route is not ready for fallback"));
    const auto credential = webRtcFallbackCredentialFor(target);
    if (!credential || directConnect_ == nullptr) {
        co_return std::unexpected(QStringLiteral("Fresh WebRTC fallback authorization is unavailable"));
    }
    auto prepared = co_await session.prepareFreshWebRtcAuthorization();
    if (lifetime.expired()) co_return false;
    if (!prepared) co_return std::unexpected(prepared.error());
    const std::shared_ptr<RemoteSessionPeerAuthorization> authorization = prepared->authorization;
    // The lifetime comes first, so the other tests do not touch a manager that is gone. The
    // authorization is captured by value because this check is also handed to the connect options.
    const auto owned = [this, lifetime, generation, &session, authorization] {
        return !lifetime.expired() && isCurrent(generation) && session.ownsFreshPeerAuthorization(*authorization);
    };
    const auto withdraw = [&session, authorization] { return session.cancelFreshWebRtcAuthorization(authorization); };
    if (!owned()) {
        co_await withdraw();
        co_return false;
    }
    // Both values are dereferenced below to name the pair that has to end.
    if (!hostPeer_ || !signalingSession_) {
        co_await withdraw();
        co_return std::unexpected(QStringLiteral("Previous GameStream session identity is missing"));
    }

    // Ends the wait for the old pair early when either the authorization is retired or the
    // recovery epoch is invalidated. The callbacks hold it weakly, so they do nothing once this
    // coroutine has dropped it, and the isSet test covers both reasons firing.
    auto giveUp = std::make_shared<AsyncEvent>();
    for (const auto& reason : {authorization->retired, recoveryEpochInvalidated_}) {
        reason->whenSet([weak = std::weak_ptr(giveUp)] {
            if (const auto event = weak.lock(); event && !event->isSet()) event->set();
        });
    }
    const auto retired = co_await signaling_.endSessionAndWait(*hostPeer_, *signalingSession_, giveUp);
    if (lifetime.expired()) co_return false;
    // Ownership is judged before the result, so a wait cut short by giveUp counts as overtaken and
    // not as a signaling error.
    if (!owned()) {
        co_await withdraw();
        co_return false;
    }
    // The host admits no new pair while it holds the old one.
    if (!retired && retired.error().kind == SignalingErrorKind::Timeout) {
        // Only a time-out stops the fallback, since the old pair may then still be held; other
        // errors go on to the request.
        co_await withdraw();
        co_return std::unexpected(retired.error().message);
    }

    // Collects what the callbacks report during the request, for comparison with the final result.
    // Shared ownership keeps it valid for as long as a callback holds it.
    struct Granted {
        std::optional<QString> resolvedHost;
        std::optional<QString> acceptedHost;
        std::optional<QString> acceptedSession;
    };
    auto granted = std::make_shared<Granted>();
    DirectConnectOptions options{.attemptInvalidated = authorization->retired,
                                 .attemptIsCurrent = owned,
                                 .onAuthorizationAccepted =
                                     [granted](const QString& host, const QString& sessionId) {
                                         granted->acceptedHost = host;
                                         granted->acceptedSession = sessionId;
                                     },
                                 .onHostResolved =
                                     [granted, &session, authorization](const QString& host) {
                                         // Binds the authorization as soon as the host is known,
                                         // ahead of its completion below.
                                         session.bindFreshWebRtcAuthorizationHost(*authorization, host);
                                         granted->resolvedHost = host;
                                     },
                                 .reuseExistingWebRtcSession = true,
                                 .timeout = kFreshFallbackTimeout};
    // The service acknowledges the end of the old pair at once, while the host lets go of it (its
    // native grant, its companions) in its own time and refuses this viewer meanwhile: a refused
    // request is made again once the host has had that time.
    auto result =
        co_await directConnect_->directConnectToDevice(credential->deviceId, credential->pin, target.codec, options);
    // Counting starts at 1 because one request has already been made: a limit of 3 would give
    // retries 1 and 2, logged as 2/3 and 3/3. Only a refusal is repeated; any other error ends the
    // loop at once. The options are passed without a move because each retry needs them again.
    for (int retry = 1;
         retry < kFreshFallbackRequests && !result && result.error().kind == ConnectionErrorKind::Refused && owned();
         ++retry) {
        qCWarning(connectionManagerLog).noquote()
            << QStringLiteral("The host refused the fresh WebRTC fallback; asking again (%1/%2)")
                   .arg(retry + 1)
                   .arg(kFreshFallbackRequests);
        co_await clockDelay(clock_, kFreshFallbackRetryPause);
        if (lifetime.expired()) co_return false;
        // Leaves the refusal in result; the checks after the loop decide between overtaken and
        // failed.
        if (!owned()) break;
        result = co_await directConnect_->directConnectToDevice(credential->deviceId, credential->pin, target.codec,
                                                                options);
        if (lifetime.expired()) co_return false;
    }
    // Comes before the error check, so a failure of an overtaken attempt is not shown as the state
    // of the newer one.
    if (!isCurrent(generation)) {
        co_await withdraw();
        co_return false;
    }
    if (!result) {
        co_await withdraw();
        co_return std::unexpected(result.error().message);
    }
    const QString& host = *result;
    // The resolved, accepted and returned hosts must be the same. An optional that was never
    // filled compares unequal, so a callback that did not run fails the check too. Completion
    // comes last and is reached only with a session id present.
    if (granted->resolvedHost != host || granted->acceptedHost != host || !granted->acceptedSession ||
        !session.completeFreshWebRtcAuthorization(*authorization, host, *granted->acceptedSession)) {
        co_await withdraw();
        co_return std::unexpected(QStringLiteral("Fresh WebRTC fallback pair was not authenticated exactly"));
    }
    // The new identity is stored only after completion, so a failed fallback leaves the previous
    // pair in these members.
    hostPeer_ = host;
    signalingSession_ = granted->acceptedSession;
    routeReady_ = true;
    qCInfo(connectionManagerLog).noquote()
        << QStringLiteral("Fresh authenticated WebRTC fallback authorized (host=%1 session=%2, reason=%3)")
               .arg(host, *granted->acceptedSession, gameStreamFallbackReasonForWire(fallbackReason));
    co_return true;
}

}  // namespace lumaris::app
