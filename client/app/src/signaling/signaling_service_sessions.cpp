/*
 * Turns session calls into envelopes and hands them to send, with longer paths where an answer is
 * awaited. A relayed request is entered in correlator_ under a fresh id, sent, and then awaited. A
 * session end is queued in endSessions_ so that it survives a lost connection, and
 * endSessionAndWait adds a waiter that an acknowledgement, a timeout or a cancellation can settle.
 * Offers and candidates stay in two caches until they are consumed or cleared.
 */
#include "signaling/gamestream_control_messages.hpp"
#include "signaling/signaling_log.hpp"
#include "signaling/signaling_service.hpp"
#include "signaling/signaling_uuid.hpp"

// What the signaling client sends for sessions: peer messages, session ends with their queue and
// waiters, relayed GameStream setup requests and the caches of offers nobody took yet.
namespace lumaris::app {

// Takes the result of a builder that can refuse its arguments and passes the refusal on without
// sending anything. Builders that return a plain envelope go to send directly.
std::expected<void, SignalingError> SignalingService::sendBuilt(
    const std::expected<SignalingEnvelope, SignalingError>& message) {
    if (!message) return std::unexpected(message.error());
    return send(*message);
}

std::expected<void, SignalingError> SignalingService::acceptConnection(const QString& viewerId,
                                                                       const ConnectionAcceptance& acceptance) {
    return send(buildAcceptConnectionMessage(viewerId, acceptance));
}

std::expected<void, SignalingError> SignalingService::rejectConnection(const QString& viewerId,
                                                                       const std::optional<QString>& sessionId) {
    return send(buildRejectConnectionMessage(viewerId, sessionId));
}

// Best effort: without a connection nothing happens, and a failed send is ignored.
void SignalingService::sendDisconnect() {
    if (connected_) (void)send(buildDisconnectMessage());
}

std::expected<void, SignalingError> SignalingService::sendSdpOffer(const QString& targetId, const QString& sdp,
                                                                   const QString& sessionId,
                                                                   const std::optional<QString>& connectionId) {
    return send(buildSdpOfferMessage(targetId, sessionId, sdp, connectionId));
}

std::expected<void, SignalingError> SignalingService::sendSdpAnswer(const QString& targetId, const QString& sdp,
                                                                    const QString& sessionId,
                                                                    const std::optional<QString>& connectionId) {
    return send(buildSdpAnswerMessage(targetId, sessionId, sdp, connectionId));
}

std::expected<void, SignalingError> SignalingService::sendIceCandidate(
    const QString& targetId, const QString& candidate, const std::optional<QString>& sdpMid,
    const std::optional<int>& sdpMLineIndex, const QString& sessionId, const std::optional<QString>& connectionId) {
    // An absent mid or index is written as "null" in the log only; the message gets the empty
    // optionals as they are.
    qCWarning(signalingServiceLog).noquote()
        << QStringLiteral("Sending ICE candidate to %1 (mid=%2, index=%3)")
               .arg(targetId, sdpMid.value_or(QStringLiteral("null")),
                    sdpMLineIndex ? QString::number(*sdpMLineIndex) : QStringLiteral("null"));
    return send(buildIceCandidateMessage(targetId, sessionId, candidate, sdpMid, sdpMLineIndex, connectionId));
}

std::expected<void, SignalingError> SignalingService::startDataTransport(const QString& targetId,
                                                                         const QString& sessionId) {
    return sendBuilt(buildStartDataTransportMessage(sessionId, targetId));
}

std::expected<void, SignalingError> SignalingService::startFileTransport(const QString& targetId,
                                                                         const QString& sessionId) {
    return sendBuilt(buildStartFileTransportMessage(sessionId, targetId));
}

std::expected<void, SignalingError> SignalingService::sendSessionUnavailable(const QString& targetId,
                                                                             std::chrono::microseconds retryAfter,
                                                                             const QString& sessionId) {
    return sendBuilt(buildSessionUnavailableMessage(retryAfter, sessionId, targetId));
}

std::expected<void, SignalingError> SignalingService::sendGameStreamControlResponse(
    const QString& targetId, const QString& body, const QString& requestId, const QString& sessionId, int statusCode) {
    return sendBuilt(buildGameStreamControlResponseMessage(targetId, body, requestId, sessionId, statusCode));
}

QCoro::Task<std::expected<GameStreamControlResponse, SignalingError>> SignalingService::gameStreamControlRequest(
    QString path, std::optional<GameStreamControlQuery> query, QString sessionId, QString targetClientId,
    std::chrono::microseconds timeLimit) {
    // Both ends are allowed: 1000 microseconds pass, 999 are refused.
    if (timeLimit < std::chrono::milliseconds(1) || timeLimit > kLongestRelayLimit) {
        co_return std::unexpected(SignalingError::argument("timeout", "must be between 1ms and 15s"));
    }
    const QString requestId = newUuidV4();
    // Registered before the send, so that a quick response finds its request. The limit is rounded
    // up to whole milliseconds, 1500 microseconds becoming 2 ms, so the wait is not cut shorter
    // than asked.
    const auto registered = correlator_.registerRequest(requestId, targetClientId, sessionId,
                                                        std::chrono::ceil<std::chrono::milliseconds>(timeLimit));
    if (!registered) co_return std::unexpected(registered.error());
    const auto sent = sendBuilt(buildGameStreamControlRequestMessage(path, query.value_or(GameStreamControlQuery{}),
                                                                     requestId, sessionId, targetClientId));
    // The send error goes through the correlator, so the await below ends with it instead of
    // waiting out the time limit.
    if (!sent) correlator_.fail(requestId, sent.error());
    co_return co_await AsyncResult<GameStreamControlOutcome>::wait(*registered);
}

void SignalingService::endSession(const QString& targetId, const QString& sessionId) {
    // Left for good, whether or not the service ever acknowledges it.
    acceptedSessions_.markLeft(targetId, sessionId);
    // When the queue does not take the intent, nothing is sent. When it does, the new intent is
    // the last one, which is why back() is sent.
    if (!endSessions_.enqueue(targetId, sessionId, clock_.steadyNow())) return;
    sendQueuedEndSession(endSessions_.intents().back());
}

// The intent stays queued whether or not the send succeeds, so a later flush can send it again.
// Without a client id it simply waits for that flush.
void SignalingService::sendQueuedEndSession(const PendingEndSessionIntent& intent) {
    if (!clientId_) return;
    if (auto sent = send(buildEndSessionMessage(intent.targetId, intent.sessionId)); !sent) {
        qCDebug(signalingServiceLog).noquote()
            << QStringLiteral("Queued EndSession until signaling resumes: ") + sent.error().message;
    }
}

void SignalingService::flushQueuedEndSessions() {
    // Outdated intents are dropped first, so that the loop does not send them.
    endSessions_.prune(clock_.steadyNow());
    for (const PendingEndSessionIntent& intent : endSessions_.intents()) sendQueuedEndSession(intent);
}

QCoro::Task<std::expected<void, SignalingError>> SignalingService::endSessionAndWait(
    QString targetId, QString sessionId, std::shared_ptr<AsyncEvent> cancellation) {
    if (disposed_ || targetId.isEmpty() || sessionId.isEmpty()) {
        co_return std::unexpected(
            SignalingError::state(QStringLiteral("Cannot retire an unidentified or disposed session")));
    }
    const Lifetime lifetime = lifetime_;
    auto waiter = std::make_shared<TeardownWaiter>();
    waiter->key = endSessionKey(targetId, sessionId);
    // The callback holds a plain pointer to the result. This relies on the waiter owning both
    // timer and result, so the timer must not fire once the waiter is gone.
    waiter->timer = clock_.startTimer(kTeardownAckLimit, [result = waiter->result.get()] {
        result->settle(std::unexpected(SignalingError::timeout(
            QStringLiteral("Previous session teardown was not acknowledged; reconnect to retry"), kTeardownAckLimit)));
    });
    if (cancellation) {
        // The cancellation event can outlive this call, so the result is held weakly and a late
        // cancellation finds nothing to settle.
        cancellation->whenSet([result = std::weak_ptr(waiter->result)] {
            if (const auto pending = result.lock()) {
                pending->settle(
                    std::unexpected(SignalingError::state(QStringLiteral("Session handover was cancelled"))));
            }
        });
    }
    // Listed before the end is sent, so that an acknowledgement finds the waiter. Cancellation
    // ends only the wait: the session end is sent even if the event was already set.
    teardownWaiters_.push_back(waiter);
    endSession(targetId, sessionId);
    const Outcome outcome = co_await AsyncResult<Outcome>::wait(waiter->result);
    // After a timeout or cancellation the waiter is still listed and has to be taken out here;
    // after settleTeardownWaiters there is nothing left to erase. The list is a member, hence the
    // lifetime test.
    if (!lifetime.expired()) std::erase(teardownWaiters_, waiter);
    co_return outcome;
}

// Takes the matching waiters out of the list before settling the first, because settling can
// resume endSessionAndWait, which erases from the same list. Two calls waiting for one session
// both get the outcome.
void SignalingService::settleTeardownWaiters(const QString& key, const Outcome& outcome) {
    std::vector<std::shared_ptr<TeardownWaiter>> settled;
    std::erase_if(teardownWaiters_, [&](const auto& waiter) {
        if (waiter->key != key) return false;
        settled.push_back(waiter);
        return true;
    });
    for (const auto& waiter : settled) waiter->result->settle(outcome);
}

std::optional<QString> SignalingService::acceptedSessionIdFor(const QString& hostClientId) const {
    return acceptedSessions_.sessionIdFor(hostClientId);
}

bool SignalingService::carriesViewerSession() const {
    // The service's own reference counts as one, so a larger count means that a setup is running:
    // two holders make it 3, and it is back at 1 when both have let go.
    return viewerSetups_.use_count() > 1 || acceptedSessions_.holdsAny(clock_.steadyNow());
}

// The pointer serves as a hold, not as data: the caller keeps it while the setup runs, and
// releasing it ends the hold.
std::shared_ptr<void> SignalingService::holdViewerSetup() {
    return viewerSetups_;
}

// Hands over the cached offers and leaves the cache empty, so a second call returns none until new
// ones arrive. It also drops the holds set by holdSessionMessages.
QList<SignalingMessage> SignalingService::consumePendingSdpOffers() {
    heldSessions_.clear();
    return std::exchange(offerCache_, {});
}

// Empties the candidate cache in the same way but leaves heldSessions_ as it is.
QList<SignalingMessage> SignalingService::consumePendingIceCandidates() {
    QList<SignalingMessage> candidates = std::exchange(candidateCache_, {});
    printSignalingLine(QStringLiteral("Consuming %1 pending ICE candidates").arg(candidates.size()));
    return candidates;
}

// An offer put back counts against the same kOfferCacheLimit as the others in the cache.
void SignalingService::recacheSdpOffer(SignalingMessage offer) {
    cacheBoundedSignalingMessage(offerCache_, std::move(offer), kOfferCacheLimit);
}

// The hold is kept per host and session, under the same kind of key as the teardown waiters.
void SignalingService::holdSessionMessages(const QString& hostClientId, const QString& sessionId) {
    heldSessions_.insert(endSessionKey(hostClientId, sessionId));
}

void SignalingService::clearPendingMessages() {
    // Holds can exist while both caches are empty, so they are dropped before the early return.
    heldSessions_.clear();
    if (offerCache_.isEmpty() && candidateCache_.isEmpty()) return;
    // Built before the caches are cleared, because it reports their sizes.
    const QString line = QStringLiteral("Cleared pending messages: offers=%1, candidates=%2")
                             .arg(offerCache_.size())
                             .arg(candidateCache_.size());
    offerCache_.clear();
    candidateCache_.clear();
    qCInfo(signalingServiceLog).noquote() << line;
    printSignalingLine(line);
}

}  // namespace lumaris::app
