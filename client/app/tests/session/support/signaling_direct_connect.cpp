/*
 * Runs one direct connect as a small state machine over the signaling messages. Each call makes
 * its own attempt, listens before it sends the request and then waits for one shared result.
 * `observe` moves the attempt on: the result message names the host, and from then on the host's
 * response and offer can be matched. The host's offer ends the attempt with the host's client id;
 * a refusal, a correlated error, the deadline, an invalidation or a failed send ends it with a
 * failure.
 */
#include "signaling_direct_connect.hpp"

#include "core/async_result.hpp"
#include "session/signaling_error_correlation.hpp"
#include "signaling/signaling_peer_messages.hpp"
#include "signaling/signaling_server_error.hpp"
#include "signaling/signaling_uuid.hpp"

namespace lumaris::app::testing {
namespace {

using DirectConnectOutcome = std::expected<QString, DirectConnectFailure>;

// State of one request, shared by the callbacks and the waiting coroutine. `hostId` and
// `sessionId` are empty until the matching DirectConnectResult arrives and are then set together.
struct Attempt {
    QString requestId;
    std::optional<QString> hostId;
    std::optional<QString> sessionId;
    std::shared_ptr<AsyncResult<DirectConnectOutcome>> result = std::make_shared<AsyncResult<DirectConnectOutcome>>();
};

void fail(Attempt& attempt, QString message, bool timedOut = false) {
    attempt.result->settle(std::unexpected(DirectConnectFailure{std::move(message), timedOut}));
}

// Handles the messages in protocol order: without a `hostId`, a ConnectionResponse or an SdpOffer
// matches nothing and is passed over. Messages for other requests or other hosts are passed over
// too.
void observe(Attempt& attempt, SignalingService& signaling, const ReconnectDirectConnectOptions& options,
             const SignalingMessage& message) {
    const QJsonObject& payload = message.payload;
    if (message.type == u"DirectConnectResult" && payload.value(u"request_id") == QJsonValue(attempt.requestId)) {
        // Comparing with a JSON true is strict: a missing `success`, or one given as 1 or "true",
        // counts as a failure, as does a host id that is not a string.
        if (payload.value(u"success") != QJsonValue(true) || !payload.value(u"host_client_id").isString()) {
            fail(attempt, QStringLiteral("Direct connection failed."));
            return;
        }
        attempt.hostId = payload.value(u"host_client_id").toString();
        attempt.sessionId = payload.value(u"session_id").toString();
        if (options.onHostResolved) options.onHostResolved(*attempt.hostId);
    } else if (message.type == u"ConnectionResponse" && attempt.hostId &&
               payload.value(u"host_id") == QJsonValue(*attempt.hostId)) {
        if (payload.value(u"accepted") != QJsonValue(true)) {
            fail(attempt, QStringLiteral("Connection rejected by the host."));
            return;
        }
        // Acceptance does not settle the attempt, since the session still needs the host's offer.
        // `sessionId` was set along with `hostId`, so the check on `hostId` covers both
        // dereferences.
        if (options.onAuthorizationAccepted) options.onAuthorizationAccepted(*attempt.hostId, *attempt.sessionId);
    } else if (message.type == u"SdpOffer" && attempt.hostId &&
               payload.value(u"from_id") == QJsonValue(*attempt.hostId) && !payload.contains(u"connection_id")) {
        // The offer is put back before the result settles, so that it is there when the caller
        // goes on to open its session. An offer with a `connection_id` does not get here, as it
        // belongs to another connection than the main one.
        if (!options.reuseExistingWebRtcSession) signaling.recacheSdpOffer(message);
        attempt.result->settle(*attempt.hostId);
    } else if (message.type == u"Error" &&
               (payload.contains(u"request_id")
                    ? payload.value(u"request_id") == QJsonValue(attempt.requestId)
                    : freshWebRtcSignalingErrorIsCorrelated(payload, attempt.hostId, attempt.sessionId))) {
        // A code that is not a string is treated like a missing one, and the text comes from the
        // code alone, not from the server's own message.
        const QJsonValue code = payload.value(u"code");
        fail(attempt, safeSignalingServerErrorMessage(code.isString() ? std::optional(code.toString()) : std::nullopt));
    }
}

}  // namespace

QCoro::Task<DirectConnectOutcome> SignalingDirectConnect::directConnectToDevice(QString deviceId, QString pin,
                                                                                QString codec,
                                                                                ReconnectDirectConnectOptions options) {
    ++requests_;
    // Shared ownership keeps the attempt alive for the timer and the invalidation callback, which
    // may hold it longer than this coroutine runs.
    const auto attempt = std::make_shared<Attempt>();
    attempt->requestId = newUuidV4();
    // Subscribed before the request is sent, so a reply that comes quickly is not missed. The
    // options are captured by copy because the handler runs while the coroutine is suspended.
    const QMetaObject::Connection subscription = QObject::connect(
        &signaling_, &SignalingService::messageReceived, this,
        [this, attempt, options](const SignalingMessage& message) { observe(*attempt, signaling_, options, message); });
    const auto deadline = clock_.startTimer(
        options.timeout, [attempt] { fail(*attempt, QStringLiteral("Direct connection timed out"), true); });
    if (options.attemptInvalidated) {
        options.attemptInvalidated->whenSet(
            [attempt] { fail(*attempt, QStringLiteral("Host authorization was cancelled")); });
    }
    const auto sent = signaling_.send(buildDirectConnectRequestMessage(
        deviceId, attempt->requestId, pin.isEmpty() ? std::nullopt : std::optional(pin), codec, false));
    // A failed send settles the result itself, so the wait below ends with that error instead of
    // running to the deadline.
    if (!sent) fail(*attempt, sent.error().message);
    const DirectConnectOutcome outcome = co_await AsyncResult<DirectConnectOutcome>::wait(attempt->result);
    // Ends the listening once the outcome is known; otherwise a later offer from the same host
    // would still be put back by this finished attempt.
    QObject::disconnect(subscription);
    co_return outcome;
}

}  // namespace lumaris::app::testing
