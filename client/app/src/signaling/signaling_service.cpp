/*
 * Keeps a signaling socket open to the service: it connects, replays a remembered registration,
 * pings, and reconnects after a loss. Callers of connect share one attempt, which runs through
 * openAndReplay and ends with an installed socket or in failConnect. A generation number ties
 * socket handlers, timers and suspended coroutines to their attempt; close raises it, so late
 * events of an older attempt are ignored. A separate lifetime token tells a resumed coroutine
 * whether this object still exists. An installed socket that ends by itself goes through
 * onSocketEnded, which fails waiting work and arranges the next attempt.
 */
#include "signaling/signaling_service.hpp"

#include <QTimer>
#include <QWebSocket>

#include "core/log_redaction.hpp"
#include "core/service_urls.hpp"
#include "signaling/signaling_log.hpp"
#include "signaling/signaling_socket_url.hpp"
#include "signaling/signaling_uuid.hpp"

namespace lumaris::app {
namespace {

// How long a socket closed by request may take for the close handshake before it is cut.
constexpr auto kCloseGrace = std::chrono::seconds(2);

SignalingError disposedError() {
    return SignalingError::state(QStringLiteral("SignalingService has been disposed"));
}

// A connect attempt overtaken by `close` (or a newer attempt) does not count as a connection.
SignalingError supersededError() {
    return SignalingError::state(QStringLiteral("Signaling connection attempt was superseded"));
}

SignalingError sessionExpiredError() {
    return SignalingError::state(QStringLiteral("Session expired. Please log in again."));
}

SignalingError closedBeforeReadyError() {
    return {SignalingErrorKind::Connection, QStringLiteral("Signaling connection closed before it was ready")};
}

}  // namespace

SignalingService::SignalingService(QString serverUrl, AuthService& auth, const AuthNotifier& authState,
                                   PreferenceStore& store, LogService& log, Clock& clock,
                                   SignalingServiceOptions options, QObject* parent)
    : QObject(parent),
      serverUrl_(serviceBaseUrl(serverUrl)),
      auth_(auth),
      authState_(authState),
      store_(store),
      log_(log),
      clock_(clock),
      options_(std::move(options)),
      instanceId_(newUuidV4()),
      ackGate_(clock),
      correlator_(clock) {
    QObject::connect(&authState_, &AuthNotifier::stateChanged, this, [this] { onAuthStateChanged(); });
}

SignalingService::~SignalingService() {
    // Work still suspended sees the expired lifetime when it resumes and leaves this object alone.
    lifetime_.reset();
    dispose();
}

bool SignalingService::isTlsProtected() const {
    return isTlsProtectedSignalingUrl(serverUrl_);
}

QCoro::Task<SignalingService::Outcome> SignalingService::connect() {
    if (disposed_) co_return std::unexpected(disposedError());
    if (connected_) co_return Outcome{};
    // A caller that arrives during an attempt waits for its result instead of opening a second
    // socket. The local pointer keeps that result alive after the member has been cleared.
    std::shared_ptr<AsyncResult<Outcome>> flight = connectFlight_;
    if (!flight) {
        flight = std::make_shared<AsyncResult<Outcome>>();
        // Stored before runConnect starts, since that can finish without suspending, for instance
        // when there is no token. Storing it afterwards would leave a finished result for later
        // callers to join.
        connectFlight_ = flight;
        runConnect(++generation_, flight);
    }
    co_return co_await AsyncResult<Outcome>::wait(flight);
}

QCoro::Task<> SignalingService::runConnect(std::int64_t generation, std::shared_ptr<AsyncResult<Outcome>> flight) {
    const Lifetime lifetime = lifetime_;
    Outcome outcome = co_await openAndReplay(generation);
    // Cleared before settling, so that a waiter that resumes at once and calls connect starts a
    // new attempt instead of joining the finished one.
    if (!lifetime.expired() && connectFlight_ == flight) connectFlight_.reset();
    // The result is held by the coroutine's own parameter, so waiters get an answer even when the
    // service is already gone.
    flight->settle(lifetime.expired() ? std::unexpected(disposedError()) : std::move(outcome));
}

QCoro::Task<SignalingService::Outcome> SignalingService::openAndReplay(std::int64_t generation) {
    const Lifetime lifetime = lifetime_;
    // Without any token a refresh has nothing to renew and would only sign out once more.
    if (!hasAccessToken()) co_return failConnect(generation, sessionExpiredError(), std::nullopt);
    if (auth_.isTokenExpired()) {
        qCInfo(signalingServiceLog) << "Access token expired before signaling connect; refreshing";
        const bool refreshed = co_await auth_.refreshAccessToken();
        if (lifetime.expired()) co_return std::unexpected(disposedError());
        if (!refreshed) co_return failConnect(generation, sessionExpiredError(), std::nullopt);
        // close can run while the refresh is suspended. Going on would open a socket for an
        // attempt that has been given up.
        if (disposed_ || generation != generation_) co_return std::unexpected(supersededError());
    }

    // The token is read only now, so a refresh above puts the renewed one into the address.
    const auto url = signalingSocketUrl(serverUrl_, authState_.state().accessToken);
    if (!url) {
        const SignalingError refused{
            SignalingErrorKind::Connection,
            QStringLiteral("Refusing to send the access token over an unencrypted connection")};
        co_return failConnect(generation, refused, std::nullopt);
    }
    qCInfo(signalingServiceLog).noquote()
        << QStringLiteral("Connecting to signaling server: ") + signalingSocketDisplayUrl(serverUrl_);
    // The socket belongs to this coroutine until installSocket. An exit before that either retires
    // it or lets this owner release it.
    std::unique_ptr<QWebSocket, DeleteLater> socket(new QWebSocket);
    if (options_.sslConfiguration) socket->setSslConfiguration(*options_.sslConfiguration);
    const SocketOpening opening = openSignalingSocket(*socket, QNetworkRequest(*url));
    // Also kept as a member so that close can end the wait below without waiting for the deadline.
    opening_ = opening;
    // A service that takes the connection but never answers the upgrade would hold every connect.
    std::unique_ptr<ClockTimer> openingDeadline = clock_.startTimer(kOpeningLimit, [opening] {
        opening->settle(std::unexpected(SocketOpenFailure{QStringLiteral("Signaling connection timed out"), {}}));
    });
    const SocketOpenOutcome opened = co_await AsyncResult<SocketOpenOutcome>::wait(opening);
    if (lifetime.expired()) co_return std::unexpected(disposedError());
    openingDeadline.reset();
    // close may already have taken the member out, so it is cleared only while it still holds this
    // attempt's opening.
    if (opening_ == opening) opening_.reset();
    if (!opened) {
        retireSocket(std::move(socket));
        const SignalingError failure{SignalingErrorKind::Connection, opened.error().error};
        co_return failConnect(generation, failure, opened.error().upgradeStatus);
    }
    if (disposed_ || generation != generation_) {
        retireSocket(std::move(socket));
        co_return std::unexpected(supersededError());
    }

    // Runs while the open socket is still uninstalled, so a failure has to retire it here.
    // failConnect only retires socket_.
    if (const Outcome prepared = co_await prepareReplay(generation); !prepared) {
        if (lifetime.expired()) co_return prepared;
        retireSocket(std::move(socket));
        // Returned without failConnect, so an overtaken attempt is not logged as a failed
        // connection.
        if (prepared.error() == supersededError()) co_return prepared;
        co_return failConnect(generation, prepared.error(), std::nullopt);
    }
    if (lifetime.expired()) co_return std::unexpected(disposedError());

    installSocket(generation, std::move(socket));
    // A socket that closed before its handlers were connected will not report it again.
    if (socket_->state() != QAbstractSocket::ConnectedState) {
        // Uses the ordinary end handling, which already schedules the reconnect; adding
        // failConnect would do that a second time.
        onSocketEnded(generation, std::nullopt);
        co_return std::unexpected(closedBeforeReadyError());
    }
    connected_ = true;
    // Listeners run inside this signal and may close or destroy the service, so the lifetime and
    // the generation are both checked again before going on.
    Q_EMIT connectionStateChanged(true);
    if (lifetime.expired()) co_return std::unexpected(disposedError());
    if (generation != generation_) co_return std::unexpected(supersededError());
    schedulePing(generation);
    qCInfo(signalingServiceLog) << "Connected to signaling server";

    if (rememberedRegistration_) {
        // Listeners have already been told that the connection is up. If the replay fails while
        // this attempt is current, failConnect retires the socket and tells them that it is down.
        if (Outcome replayed = replayRegistration(generation); !replayed) {
            co_return failConnect(generation, replayed.error(), std::nullopt);
        }
    }
    co_return Outcome{};
}

SignalingService::Outcome SignalingService::failConnect(std::int64_t generation, const SignalingError& error,
                                                        std::optional<int> upgradeStatus) {
    qCCritical(signalingServiceLog).noquote()
        << QStringLiteral("Failed to connect to signaling server: ") + redactSecrets(error.message);
    // The error goes back to the caller either way, but only the current attempt may change state.
    // A late failure must not pull down a newer connection.
    if (generation != generation_ || disposed_) return std::unexpected(error);
    connected_ = false;
    pingTimer_.reset();
    retireSocket(std::move(socket_));
    Q_EMIT connectionStateChanged(false);
    // Only the service's refusal of the upgrade itself says that the token is no longer accepted.
    if (upgradeStatus == 401 || upgradeStatus == 403) {
        qCWarning(signalingServiceLog) << "WebSocket authentication error, forcing logout";
        forceLogout();
    } else {
        scheduleReconnect(generation);
    }
    return std::unexpected(error);
}

void SignalingService::installSocket(std::int64_t generation, std::unique_ptr<QWebSocket, DeleteLater> socket) {
    QWebSocket* raw = socket.get();
    QObject::connect(raw, &QWebSocket::textMessageReceived, this,
                     [this, generation](const QString& frame) { onFrame(generation, frame); });
    // A binary frame is handed on as missing text, its content dropped.
    QObject::connect(raw, &QWebSocket::binaryMessageReceived, this,
                     [this, generation] { onFrame(generation, std::nullopt); });
    QObject::connect(raw, &QWebSocket::disconnected, this,
                     [this, generation] { onSocketEnded(generation, std::nullopt); });
    // Qt reports the service closing the connection as an error; it is the socket ending by itself.
    QObject::connect(raw, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [this, generation, raw](QAbstractSocket::SocketError error) {
                         const bool closedByPeer = error == QAbstractSocket::RemoteHostClosedError;
                         // An end without error text makes onSocketEnded treat it as an ordinary
                         // close, with no socketErrorOccurred.
                         onSocketEnded(generation, closedByPeer ? std::nullopt : std::optional(raw->errorString()));
                     });
    // Swaps the new socket in and retires the previous one. If there was none, retireSocket
    // receives null and returns.
    retireSocket(std::exchange(socket_, std::move(socket)));
}

void SignalingService::retireSocket(std::unique_ptr<QWebSocket, DeleteLater> socket) {
    if (!socket) return;
    // Comes first because abort and close can emit disconnected, which would otherwise reach
    // onSocketEnded for a socket ended on purpose.
    QObject::disconnect(socket.get(), nullptr, this, nullptr);
    if (socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        return;
    }
    // Ownership leaves the smart pointer so that the close handshake can finish. The socket then
    // deletes itself when it disconnects, or at the latest when the grace timer fires. It is also
    // the timer's context, so deleting it earlier cancels the timer.
    QWebSocket* closing = socket.release();
    QObject::connect(closing, &QWebSocket::disconnected, closing, &QObject::deleteLater);
    QTimer::singleShot(kCloseGrace, closing, [closing] {
        closing->abort();
        closing->deleteLater();
    });
    closing->close();
}

void SignalingService::onSocketEnded(std::int64_t generation, const std::optional<QString>& error) {
    // One loss can be reported twice, as an error and as disconnected. generation_ does not change
    // here, so lastEndedGeneration_ is what drops the second report.
    if (generation != generation_ || lastEndedGeneration_ == generation) return;
    lastEndedGeneration_ = generation;
    connected_ = false;
    clientId_.reset();
    registeredDeviceId_.reset();
    pingTimer_.reset();
    retireSocket(std::move(socket_));
    const bool failed = error.has_value();
    if (failed) {
        qCCritical(signalingServiceLog).noquote() << QStringLiteral("WebSocket error: ") + redactSecrets(*error);
    } else {
        qCInfo(signalingServiceLog) << "WebSocket connection closed";
    }
    correlator_.failAll(
        SignalingError::state(failed ? QStringLiteral("Signaling connection failed during GameStream setup")
                                     : QStringLiteral("Signaling connection closed during GameStream setup")));
    // During identity recovery the wait for the registration ACK is not rejected, so losing the
    // socket does not end it here.
    if (!identityRecovery_) {
        ackGate_.reject(
            SignalingError::state(failed ? QStringLiteral("Signaling connection failed before host registration ACK")
                                         : QStringLiteral("Signaling connection closed before host registration ACK")));
    }
    Q_EMIT connectionStateChanged(false);
    if (failed) Q_EMIT socketErrorOccurred(*error);
    // Listeners of the signals above may have called close. scheduleReconnect compares the
    // generation again and then does nothing.
    scheduleReconnect(generation);
}

void SignalingService::scheduleReconnect(std::int64_t generation) {
    if (disposed_ || generation != generation_ || connected_) return;
    stabilityTimer_.reset();
    // Without a token no timer is started. The flag set here makes onAuthStateChanged resume once
    // a token appears.
    if (!hasAccessToken()) {
        reconnectTimer_.reset();
        awaitingSignIn_ = true;
        qCInfo(signalingServiceLog) << "Signed out; reconnecting after the next sign-in";
        return;
    }
    // Takes the counter before it is raised: the first retry uses the delay for 0 and is logged as
    // attempt 1.
    const auto delay = signalingReconnectDelay(reconnectAttempt_);
    const int count = ++reconnectAttempt_;
    // Attempts 1 to 5 are logged, then every fifth, so 6 to 9 are skipped and 10 is logged. The
    // flag travels with the timer, so a skipped attempt also omits its "Reconnect failed" line.
    const bool logged = count <= 5 || count % 5 == 0;
    if (logged) {
        qCInfo(signalingServiceLog).noquote()
            << QStringLiteral("Scheduling reconnect in %1s (attempt %2)").arg(delay.count()).arg(count);
    }
    reconnectTimer_ = clock_.startTimer(delay, [this, generation, logged] {
        if (generation != generation_ || connected_) return;
        reconnectInTurn(lifetime_, logged);
    });
}

bool SignalingService::hasAccessToken() const {
    const std::optional<QString>& token = authState_.state().accessToken;
    return token && !token->isEmpty();
}

void SignalingService::onAuthStateChanged() {
    // Acts only when scheduleReconnect is waiting for a sign-in, so a token renewal during normal
    // work does not disturb the connection.
    if (!awaitingSignIn_ || disposed_ || !hasAccessToken()) return;
    awaitingSignIn_ = false;
    reconnectAttempt_ = 0;
    reconnectInTurn(lifetime_, true);
}

// Takes the lifetime by value so that it can be tested after connect, when this object may be
// gone. It only logs; arranging the next try is left to failConnect and onSocketEnded.
QCoro::Task<> SignalingService::reconnectInTurn(Lifetime lifetime, bool logFailure) {
    const Outcome reconnected = co_await connect();
    if (lifetime.expired() || reconnected || !logFailure) co_return;
    qCWarning(signalingServiceLog).noquote()
        << QStringLiteral("Reconnect failed: ") + redactSecrets(reconnected.error().message);
}

void SignalingService::schedulePing(std::int64_t generation) {
    pingTimer_ = clock_.startTimer(kPingPeriod, [this, generation] {
        // Returning without scheduling again is what ends the ping chain once the connection is
        // down or replaced.
        if (generation != generation_ || !connected_) return;
        (void)send(buildPingMessage());
        schedulePing(generation);
    });
}

void SignalingService::forceLogout() {
    qCInfo(signalingServiceLog) << "Handling token expiration in SignalingService";
    // Runs before the logout, so awaitingSignIn_ is already false and auth changes caused by the
    // logout start no reconnect here.
    close();
    auth_.forceLogoutDueToExpiredToken();
}

// Unlike onSocketEnded, this also forgets the sessions, the caches and the remembered
// registration, and it schedules no reconnect. A later connect therefore starts with nothing to
// replay.
void SignalingService::close() {
    qCInfo(signalingServiceLog) << "Closing signaling service";
    ++generation_;
    pingTimer_.reset();
    reconnectTimer_.reset();
    stabilityTimer_.reset();
    connected_ = false;
    awaitingSignIn_ = false;
    retireSocket(std::move(socket_));
    // Taken out now but settled last, because settling resumes openAndReplay, which has to find
    // the raised generation and the cleared state.
    const SocketOpening opening = std::exchange(opening_, nullptr);
    clientId_.reset();
    registeredDeviceId_.reset();
    acceptedSessions_.clear();
    endSessions_.clear();
    rememberedRegistration_.reset();
    registrationGeneration_ = -1;
    replayGate_.clear();
    offerCache_.clear();
    candidateCache_.clear();

    // Waiters resume at once; the state above is settled before any of them runs.
    const auto waiters = std::exchange(teardownWaiters_, {});
    // The list has already been taken out of the member, so a waiter that resumes and registers
    // again cannot change the list being walked.
    for (const auto& waiter : waiters) {
        waiter->result->settle(
            std::unexpected(SignalingError::state(QStringLiteral("Signaling closed during handover"))));
    }
    ackGate_.reject(SignalingError::state(QStringLiteral("Signaling service closed before host registration ACK")));
    correlator_.failAll(SignalingError::state(QStringLiteral("Signaling connection closed")));
    if (opening) opening->settle(std::unexpected(SocketOpenFailure{QStringLiteral("Signaling connection closed"), {}}));
}

void SignalingService::dispose() {
    if (disposed_) return;
    // Set before close, so that waiters resumed by it are turned away by connect instead of
    // opening a new connection.
    disposed_ = true;
    correlator_.close();
    close();
}

std::expected<void, SignalingError> SignalingService::send(const SignalingEnvelope& message) {
    if (!connected_ || !socket_) {
        qCWarning(signalingServiceLog) << "Cannot send message: not connected";
        return std::unexpected(SignalingError::notConnected());
    }
    // Logs the type alone, because payloads can hold a PIN or a launch token.
    qCDebug(signalingServiceLog).noquote() << QStringLiteral("Sending: ") + message.type;
    socket_->sendTextMessage(message.toJson());
    // Success means that the frame was handed to the socket, not that the service received it.
    return {};
}

}  // namespace lumaris::app
