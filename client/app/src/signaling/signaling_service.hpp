#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QSslConfiguration>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "account/auth_notifier.hpp"
#include "account/auth_service.hpp"
#include "core/async_event.hpp"
#include "core/async_result.hpp"
#include "core/clock.hpp"
#include "core/log_service.hpp"
#include "core/preference_store.hpp"
#include "signaling/end_session_queue.hpp"
#include "signaling/gamestream_control_correlator.hpp"
#include "signaling/gamestream_control_messages.hpp"
#include "signaling/host_registration_ack_gate.hpp"
#include "signaling/host_registration_message.hpp"
#include "signaling/host_registration_replay_generation_gate.hpp"
#include "signaling/signaling_envelope.hpp"
#include "signaling/signaling_error.hpp"
#include "signaling/signaling_message.hpp"
#include "signaling/signaling_peer_messages.hpp"
#include "signaling/signaling_socket_open.hpp"
#include "signaling/viewed_sessions.hpp"

class QWebSocket;

namespace lumaris::app {

struct SignalingServiceOptions {
    // TLS settings of the socket; the system's when not given.
    std::optional<QSslConfiguration> sslConfiguration;
    LanAddressSource lanAddresses = gatherGameStreamLanAddresses;
};

// The application's one signaling client: a WebSocket to the service that carries every
// signaling message. It opens and re-opens the socket (1, 2, 4, 8, 16, then 30 s apart; the count
// starts again after 30 s of a committed registration), pings every 25 s, remembers the device's
// registration and replays it after every reconnect, queues session ends until the service takes
// them, relays GameStream setup requests, and signs the user out when the service refuses the
// token. Without an access token it does not reconnect until the user signs in again. Messages it
// does not consume go to `messageReceived`. Lives on the UI thread.
class SignalingService final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kPingPeriod{25};
    static constexpr std::chrono::seconds kOpeningLimit{15};
    static constexpr std::chrono::seconds kStableRegistration{30};
    static constexpr std::chrono::seconds kReplayPreparationLimit{30};
    static constexpr std::chrono::seconds kTeardownAckLimit{8};
    static constexpr std::chrono::seconds kLongestRelayLimit{15};
    static constexpr qsizetype kOfferCacheLimit = 4;
    static constexpr qsizetype kCandidateCacheLimit = 128;

    // `serverUrl` is read once, here.
    SignalingService(QString serverUrl, AuthService& auth, const AuthNotifier& authState, PreferenceStore& store,
                     LogService& log, Clock& clock, SignalingServiceOptions options = {}, QObject* parent = nullptr);
    // Disposes.
    ~SignalingService() override;

    // Completes once a socket is ready and the remembered registration has been replayed; at once
    // when connected; joins an attempt in flight. A socket not open within 15 s fails the attempt.
    QCoro::Task<std::expected<void, SignalingError>> connect();
    // Closes by request: no reconnect follows. A later connect starts with no registration.
    void close();
    // Final.
    void dispose();

    // One text frame. "Not connected to signaling server" while no socket is ready.
    std::expected<void, SignalingError> send(const SignalingEnvelope& message);

    bool isConnected() const { return connected_; }
    bool isTlsProtected() const;
    const QString& serverUrl() const { return serverUrl_; }
    // `client_id` of the last committed registration, while its socket lives.
    const std::optional<QString>& clientId() const { return clientId_; }
    // `device_id` of the last committed registration, while its socket lives: the host's identity.
    const std::optional<QString>& registeredDeviceId() const { return registeredDeviceId_; }
    // Whether host mode's registration is remembered: it is sent again on every connect, and its
    // answer gives this program the client id it also connects to other hosts with.
    bool remembersHostRegistration() const;
    bool authorizationRequestCorrelation() const { return authorizationRequestCorrelation_; }
    const QString& instanceId() const { return instanceId_; }

    std::expected<void, SignalingError> acceptConnection(const QString& viewerId,
                                                         const ConnectionAcceptance& acceptance);
    std::expected<void, SignalingError> rejectConnection(const QString& viewerId,
                                                         const std::optional<QString>& sessionId);
    // Only while connected; otherwise nothing.
    void sendDisconnect();
    std::expected<void, SignalingError> sendSdpOffer(const QString& targetId, const QString& sdp,
                                                     const QString& sessionId,
                                                     const std::optional<QString>& connectionId = std::nullopt);
    std::expected<void, SignalingError> sendSdpAnswer(const QString& targetId, const QString& sdp,
                                                      const QString& sessionId,
                                                      const std::optional<QString>& connectionId = std::nullopt);
    std::expected<void, SignalingError> sendIceCandidate(const QString& targetId, const QString& candidate,
                                                         const std::optional<QString>& sdpMid,
                                                         const std::optional<int>& sdpMLineIndex,
                                                         const QString& sessionId,
                                                         const std::optional<QString>& connectionId = std::nullopt);
    std::expected<void, SignalingError> startDataTransport(const QString& targetId, const QString& sessionId);
    std::expected<void, SignalingError> startFileTransport(const QString& targetId, const QString& sessionId);
    std::expected<void, SignalingError> sendSessionUnavailable(const QString& targetId,
                                                               std::chrono::microseconds retryAfter,
                                                               const QString& sessionId);

    // A GameStream setup request relayed to the host `targetClientId`, answered by that host's
    // `GameStreamControlResponse` for `sessionId`, within `timeLimit` (1 ms to 15 s).
    QCoro::Task<std::expected<GameStreamControlResponse, SignalingError>> gameStreamControlRequest(
        QString path, std::optional<GameStreamControlQuery> query, QString sessionId, QString targetClientId,
        std::chrono::microseconds timeLimit);
    // The host's answer to a relayed request.
    std::expected<void, SignalingError> sendGameStreamControlResponse(const QString& targetId, const QString& body,
                                                                      const QString& requestId,
                                                                      const QString& sessionId, int statusCode);

    // Registers this installation as a viewer; the registration is remembered (and replayed after a
    // reconnect) even when sending fails.
    std::expected<void, SignalingError> registerViewer(const QString& deviceName);
    // Registers as a host and completes once the service has acknowledged the registration and
    // the canonical device id it assigned has been stored (at most 10 s).
    QCoro::Task<std::expected<void, SignalingError>> registerHost(QString deviceName,
                                                                  GameStreamEndpointAdvert endpoint);
    // Replaces the GameStream endpoint of the remembered registration; false when none is.
    bool replaceCachedHostGameStreamEndpoint(const GameStreamEndpointAdvert& endpoint);
    // Closes the live socket so that the reconnect replays the remembered registration; when the
    // endpoint is already fresh the replay is not prepared again. False without a live socket.
    bool reconnectForHostRegistrationReplay(bool endpointAlreadyFresh = false);

    // Host mode's hooks: run (at most 30 s; a failure is an exception) before a host registration is
    // replayed, and called after each connection's host registration was committed.
    void setHostRegistrationReplayPreparer(std::function<QCoro::Task<>()> preparer);
    void setHostRegistrationCommittedListener(std::function<void()> listener);

    // Queues the end of one session and sends it whenever a registration is committed, until the
    // service answers `SessionEnded` (600 s at most).
    void endSession(const QString& targetId, const QString& sessionId);
    // Ends the session and waits (8 s at most) for the service to acknowledge it, or for
    // `cancellation` to be set.
    QCoro::Task<std::expected<void, SignalingError>> endSessionAndWait(QString targetId, QString sessionId,
                                                                       std::shared_ptr<AsyncEvent> cancellation = {});
    // Session id of the last accepted `ConnectionResponse` from that host.
    std::optional<QString> acceptedSessionIdFor(const QString& hostClientId) const;
    // Whether this program views a host through the connection: a session it is setting up, or an
    // accepted session whose end it has not asked for, and whose host has not lost signaling past
    // the viewer's recovery window. The service ends such a session when the socket closes.
    bool carriesViewerSession() const;
    // Counts as a viewer session until the hold is dropped: a connection this program is setting
    // up, whose host answers the client id that sent the request and would be lost to a reconnect.
    [[nodiscard]] std::shared_ptr<void> holdViewerSetup();

    // Offers and candidates that arrived while nobody listened, or that were held for a session.
    // Taking the offers ends every hold: the session that takes them listens from then on.
    QList<SignalingMessage> consumePendingSdpOffers();
    QList<SignalingMessage> consumePendingIceCandidates();
    void recacheSdpOffer(SignalingMessage offer);
    // Keeps the main offer and candidates of the accepted session `sessionId` of `hostClientId`
    // pending even while others listen, so that a session made before the host's offer arrives
    // finds it; until the offers are taken or cleared, or the service ends that session.
    void holdSessionMessages(const QString& hostClientId, const QString& sessionId);
    void clearPendingMessages();

Q_SIGNALS:
    // Every message that the client does not consume itself.
    void messageReceived(const lumaris::app::SignalingMessage& message);
    // A live socket failed.
    void socketErrorOccurred(const QString& error);
    // True when a socket becomes ready; false when one ends by itself, fails, or an attempt fails
    // (not on close).
    void connectionStateChanged(bool connected);

private:
    using Outcome = std::expected<void, SignalingError>;
    using Lifetime = std::weak_ptr<void>;

    // connection
    QCoro::Task<> runConnect(std::int64_t generation, std::shared_ptr<AsyncResult<Outcome>> flight);
    QCoro::Task<Outcome> openAndReplay(std::int64_t generation);
    Outcome failConnect(std::int64_t generation, const SignalingError& error, std::optional<int> upgradeStatus);
    QCoro::Task<Outcome> prepareReplay(std::int64_t generation);
    void installSocket(std::int64_t generation, std::unique_ptr<QWebSocket, DeleteLater> socket);
    Outcome replayRegistration(std::int64_t generation);
    void onSocketEnded(std::int64_t generation, const std::optional<QString>& error);
    void scheduleReconnect(std::int64_t generation);
    bool hasAccessToken() const;
    void onAuthStateChanged();
    void schedulePing(std::int64_t generation);
    void retireSocket(std::unique_ptr<QWebSocket, DeleteLater> socket);
    void forceLogout();
    QCoro::Task<> reconnectInTurn(Lifetime lifetime, bool logFailure);
    QCoro::Task<> watchReplayedHostAck(Lifetime lifetime, std::int64_t generation, HostRegistrationAckWait wait);

    // incoming
    void onFrame(std::int64_t generation, const std::optional<QString>& frame);
    void dispatch(std::int64_t generation, const SignalingMessage& message);
    void handleRegistered(std::int64_t generation, const SignalingMessage& message);
    void publishRegisteredAfterDurableIdentity(std::int64_t generation, const SignalingMessage& message,
                                               const QString& clientId);
    void handleError(const SignalingMessage& message);
    void handleRequestLogs(const QJsonObject& payload);
    void handleGameStreamControlResponse(const QJsonObject& payload);
    void observeAcceptedConnectionResponse(const QJsonObject& payload);
    void observePeerDisconnected(const QJsonObject& payload);
    void observeSessionRouteReady(const QJsonObject& payload);
    void observeSessionEnded(const QJsonObject& payload);
    bool hasMessageListeners() const;
    bool isHeldForSession(const QJsonObject& payload) const;
    void forward(const SignalingMessage& message);

    // registration
    std::expected<void, SignalingError> rememberAndSendRegistration(const SignalingEnvelope& registration);
    void beginDeviceIdentityConflictRecovery();

    // session ends
    void sendQueuedEndSession(const PendingEndSessionIntent& intent);
    void flushQueuedEndSessions();
    void settleTeardownWaiters(const QString& key, const Outcome& outcome);

    std::expected<void, SignalingError> sendBuilt(const std::expected<SignalingEnvelope, SignalingError>& message);

    const QString serverUrl_;
    AuthService& auth_;
    const AuthNotifier& authState_;
    PreferenceStore& store_;
    LogService& log_;
    Clock& clock_;
    const SignalingServiceOptions options_;
    const QString instanceId_;
    // Coroutines hold a weak reference and stop, untouched, once it has expired.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);

    std::unique_ptr<QWebSocket, DeleteLater> socket_;
    SocketOpening opening_;
    std::int64_t generation_ = 0;
    std::int64_t lastEndedGeneration_ = -1;
    bool connected_ = false;
    bool disposed_ = false;
    std::shared_ptr<AsyncResult<Outcome>> connectFlight_;
    std::optional<QString> clientId_;
    std::optional<QString> registeredDeviceId_;
    bool authorizationRequestCorrelation_ = false;
    int reconnectAttempt_ = 0;
    // A connection was lost or failed while signed out; the next sign-in reconnects.
    bool awaitingSignIn_ = false;
    std::unique_ptr<ClockTimer> reconnectTimer_;
    std::unique_ptr<ClockTimer> stabilityTimer_;
    std::unique_ptr<ClockTimer> pingTimer_;

    ViewedSessions acceptedSessions_;
    // Shared with every hold of a viewer connection being set up: its use count beyond this one is
    // the number of holds, and a hold may outlive the client.
    std::shared_ptr<int> viewerSetups_ = std::make_shared<int>(0);
    EndSessionQueue endSessions_;
    struct TeardownWaiter {
        QString key;
        std::shared_ptr<AsyncResult<Outcome>> result = std::make_shared<AsyncResult<Outcome>>();
        std::unique_ptr<ClockTimer> timer;
    };
    std::vector<std::shared_ptr<TeardownWaiter>> teardownWaiters_;
    QList<SignalingMessage> offerCache_;
    QList<SignalingMessage> candidateCache_;
    QSet<QString> heldSessions_;  // endSessionKey(host, session)

    std::optional<SignalingEnvelope> rememberedRegistration_;
    std::int64_t registrationGeneration_ = -1;
    std::int64_t committedGeneration_ = -1;
    bool identityRecovery_ = false;
    HostRegistrationAckGate ackGate_;
    HostRegistrationReplayGenerationGate replayGate_;
    std::function<QCoro::Task<>()> replayPreparer_;
    std::function<void()> committedListener_;

    GameStreamControlCorrelator correlator_;
};

}  // namespace lumaris::app
