/*
 * Registers this installation from its stored device id, remembers the message and sends it, so
 * that a later connection can send it again. The connection generation ties the steps together:
 * registrationGeneration_ records where a registration last went out, and generations tell
 * duplicates and outdated work from current work. A host registration also opens a wait on
 * ackGate_ before it is sent, and its caller or the replay watcher resumes when that wait settles.
 * An identity conflict drops the remembered message and rejects the wait, which leaves it to the
 * caller to register again.
 */
#include <QWebSocket>

#include "core/bounded_task.hpp"
#include "core/log_redaction.hpp"
#include "core/task_start.hpp"
#include "signaling/device_identity.hpp"
#include "signaling/signaling_log.hpp"
#include "signaling/signaling_service.hpp"

// Registration of this installation as a viewer or host: the identity it carries, the remembered
// registration and its replay after every reconnect, and recovery from an identity that belongs
// to another account. Identity writes are synchronous on the UI loop, so they never interleave.
namespace lumaris::app {

std::expected<void, SignalingError> SignalingService::registerViewer(const QString& deviceName) {
    const StoredDeviceId deviceId = readOrCreateDeviceId(store_);
    // A viewer waits for no acknowledgement, so success means only that the message was sent or
    // skipped as a duplicate.
    auto sent = rememberAndSendRegistration(buildRegisterViewerMessage(instanceId_, deviceName, deviceId.id));
    if (!sent) return sent;
    qCInfo(signalingServiceLog).noquote()
        << QStringLiteral("Registering as viewer: %1 (%2)").arg(deviceName, deviceId.id);
    return {};
}

QCoro::Task<std::expected<void, SignalingError>> SignalingService::registerHost(QString deviceName,
                                                                                GameStreamEndpointAdvert endpoint) {
    // Copied before the coroutine suspends, because the service may be gone when it resumes and
    // this copy tells so without touching a member.
    const Lifetime lifetime = lifetime_;
    const StoredDeviceId deviceId = readOrCreateDeviceId(store_);
    qCInfo(signalingServiceLog).noquote() << (deviceId.created ? QStringLiteral("Created new device ID: ")
                                                               : QStringLiteral("Using existing device ID: ")) +
                                                 deviceId.id;
    // A failure here returns before anything is remembered or sent, so an earlier remembered
    // registration stays in place.
    const auto claimId = settleRegistrationClaimId(store_, deviceId.id);
    if (!claimId) co_return std::unexpected(claimId.error());
    const HostRegistration registration{
        .instanceId = instanceId_,
        .deviceName = deviceName,
        .deviceId = deviceId.id,
        .deviceIdIsServerCanonical = readDeviceIdIsServerCanonical(store_),
        .registrationClaimId = *claimId,
        .endpoint = std::move(endpoint),
        .tlsProtected = isTlsProtected(),
    };
    const SignalingEnvelope message = buildRegisterHostMessage(registration, options_.lanAddresses);

    // The wait is opened before the send, so that an acknowledgement cannot arrive while nothing
    // waits for it.
    const HostRegistrationAckWait wait = ackGate_.begin();
    if (auto sent = rememberAndSendRegistration(message); !sent) {
        // No acknowledgement can come for a message that was not sent, so the wait is settled by
        // hand. The message stays remembered and can still go out in a replay.
        wait->settle(std::unexpected(sent.error()));
        co_return sent;
    }
    const HostRegistrationAck acknowledged = co_await AsyncResult<HostRegistrationAck>::wait(wait);
    if (lifetime.expired() || !acknowledged) co_return acknowledged;
    qCInfo(signalingServiceLog).noquote()
        << QStringLiteral("Registering as host: %1 (%2)").arg(deviceName, deviceId.id);
    co_return acknowledged;
}

std::expected<void, SignalingError> SignalingService::rememberAndSendRegistration(
    const SignalingEnvelope& registration) {
    // Skips a message only if the same JSON is remembered and the last registration went out on
    // this very connection. One sent on generation 3 is skipped while 3 is current, but goes out
    // again once generation_ is 4.
    const bool duplicate = connected_ && registrationGeneration_ == generation_ && rememberedRegistration_ &&
                           rememberedRegistration_->toJson() == registration.toJson();
    // Stored before the send, so that a registration that fails to go out is still there for the
    // next replay.
    rememberedRegistration_ = registration;
    if (duplicate) {
        qCDebug(signalingServiceLog) << "Skipped duplicate registration for current WebSocket";
        return {};
    }
    auto sent = send(registration);
    if (!sent) return sent;
    // Set only after a successful send, so that a first attempt that fails on a new connection
    // does not make the retry look like a duplicate.
    registrationGeneration_ = generation_;
    return {};
}

bool SignalingService::remembersHostRegistration() const {
    return rememberedRegistration_ && rememberedRegistration_->type == u"RegisterHost";
}

// Changes only the remembered copy and sends nothing. The new endpoint goes out with the next
// replay, which reconnectForHostRegistrationReplay can bring about.
bool SignalingService::replaceCachedHostGameStreamEndpoint(const GameStreamEndpointAdvert& endpoint) {
    if (!rememberedRegistration_) return false;
    rememberedRegistration_ = hostRegistrationWithGameStreamEndpoint(*rememberedRegistration_, endpoint);
    return true;
}

bool SignalingService::reconnectForHostRegistrationReplay(bool endpointAlreadyFresh) {
    if (!connected_ || !socket_) return false;
    // Armed before the close, because the gate needs the generation of the connection that is
    // about to end.
    if (endpointAlreadyFresh) replayGate_.armNext(generation_);
    // The socket's end reconnects, and the reconnect replays the remembered registration.
    socket_->close();
    return true;
}

void SignalingService::setHostRegistrationReplayPreparer(std::function<QCoro::Task<>()> preparer) {
    replayPreparer_ = std::move(preparer);
}

void SignalingService::setHostRegistrationCommittedListener(std::function<void()> listener) {
    committedListener_ = std::move(listener);
}

// Succeeds at once when the gate does not ask for preparation, no host registration is remembered
// or no preparer is set. Otherwise the preparer has to finish within the limit and the connection
// must still be the current one.
QCoro::Task<SignalingService::Outcome> SignalingService::prepareReplay(std::int64_t generation) {
    // Consulted on every connect, so that an arming for this connection is used up.
    const bool allowed = replayGate_.shouldPrepare(generation);
    if (!allowed || !remembersHostRegistration() || !replayPreparer_) co_return Outcome{};
    const Lifetime lifetime = lifetime_;
    // Starts as the timeout text and is replaced only when the preparer reports an error, so the
    // message built below fits both cases.
    QString failure = QStringLiteral("timed out after %1 s").arg(kReplayPreparationLimit.count());
    // Named, not built inside the co_await: g++ 12 destroys such temporaries twice.
    BoundedTaskHandlers hooks{.onError = [&failure](std::exception_ptr error) { failure = describeFailure(error); }};
    const BoundedTaskOutcome prepared =
        co_await runBoundedTask(clock_, replayPreparer_, kReplayPreparationLimit, std::move(hooks));
    if (lifetime.expired())
        co_return std::unexpected(SignalingError::state(QStringLiteral("SignalingService has been disposed")));
    if (prepared == BoundedTaskOutcome::Completed) {
        // The preparation can outlast its connection: one begun for generation 5 that completes
        // when generation_ is 6 must not let the old attempt go on. The lifetime test comes first
        // because these are members.
        if (disposed_ || generation != generation_) {
            co_return std::unexpected(
                SignalingError::state(QStringLiteral("Signaling connection attempt was superseded")));
        }
        co_return Outcome{};
    }
    const SignalingError error =
        SignalingError::state(QStringLiteral("Host registration replay preparation failed: ") + failure);
    ackGate_.reject(error);
    co_return std::unexpected(error);
}

// Needs a remembered registration, since the optional is read unchecked. It calls send directly,
// so the duplicate test does not apply. For a viewer the wait stays null and both uses of it are
// passed over.
SignalingService::Outcome SignalingService::replayRegistration(std::int64_t generation) {
    const SignalingEnvelope registration = *rememberedRegistration_;
    const HostRegistrationAckWait wait =
        registration.type == u"RegisterHost" ? ackGate_.begin() : HostRegistrationAckWait();
    if (auto sent = send(registration); !sent) {
        if (wait) wait->settle(std::unexpected(sent.error()));
        return sent;
    }
    registrationGeneration_ = generation;
    // Nobody awaits this task, so it gets the lifetime and generation by value and can judge later
    // whether the result still concerns the current connection.
    if (wait) watchReplayedHostAck(lifetime_, generation, wait);
    qCInfo(signalingServiceLog) << "Replayed signaling registration after reconnect";
    return {};
}

// A replayed host registration that the service does not take leaves the host unreachable, so the
// socket is dropped and the reconnect tries again.
QCoro::Task<> SignalingService::watchReplayedHostAck(Lifetime lifetime, std::int64_t generation,
                                                     HostRegistrationAckWait wait) {
    const HostRegistrationAck acknowledged = co_await AsyncResult<HostRegistrationAck>::wait(wait);
    // The lifetime is tested first because the later tests read members. The generation test keeps
    // a late refusal from closing a newer socket.
    if (lifetime.expired() || acknowledged || generation != generation_ || !connected_ || !socket_) co_return;
    qCWarning(signalingServiceLog).noquote() << QStringLiteral("Replayed host registration failed; reconnecting: ") +
                                                    redactSecrets(acknowledged.error().message);
    socket_->close();
}

void SignalingService::beginDeviceIdentityConflictRecovery() {
    if (identityRecovery_) return;
    identityRecovery_ = true;
    // The remembered message carries the conflicting identity, so it is dropped before the store
    // is changed and a reconnect has nothing to replay.
    rememberedRegistration_.reset();
    registrationGeneration_ = -1;
    const auto cleared = clearConflictingCanonicalDeviceIdentity(store_);
    SignalingError failure;
    if (cleared) {
        qCWarning(signalingServiceLog) << "Cleared conflicting canonical host UID; the next registration will request "
                                          "a UID for the current account";
        // Even a successful clearing ends the wait with an error, because the pending registration
        // was made with the old identity and has to be built anew.
        failure = SignalingError::state(QStringLiteral("Device identity conflict recovered; retry registration."));
    } else {
        qCCritical(signalingServiceLog) << "Device identity conflict recovery failed";
        failure = SignalingError::state(QStringLiteral("Device identity recovery failed: ") + cleared.error().message);
    }
    // Lowered before the rejection, so that a waiter woken by it finds the recovery finished and
    // can register again.
    identityRecovery_ = false;
    ackGate_.reject(failure);
}

}  // namespace lumaris::app
