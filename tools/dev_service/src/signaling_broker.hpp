#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>

#include <map>
#include <memory>
#include <optional>

#include "account_registry.hpp"
#include "bounded_journal.hpp"
#include "http_message.hpp"
#include "pin_attempt_limiter.hpp"
#include "websocket_connection.hpp"

class QTcpSocket;

namespace lumaris::dev_service {

// The service's signaling endpoint "/ws?token=<access token>": every connection gets a client id,
// registers as viewer or host, and has its messages routed to the peers it addresses, as the
// service does. Test controls refuse upgrades, drop connections, send any frame and read what
// the clients sent.
class SignalingBroker final : public QObject {
    Q_OBJECT

public:
    explicit SignalingBroker(AccountRegistry& accounts, QObject* parent = nullptr);
    ~SignalingBroker() override;

    // Takes the connection over, or answers the refusal: a scripted status, an opening this
    // server does not speak, or 401 without a valid token. `pending` holds what the client sent
    // after the request.
    std::optional<HttpResponse> upgrade(QTcpSocket* socket, const HttpRequest& request, QByteArray pending);

    // The next `times` upgrades are refused with `status`.
    void refuseUpgrades(int status, int times);
    // Whether registrations are answered with `Registered` (tests may send their own).
    void setAnswerRegistrations(bool answer) { answerRegistrations_ = answer; }
    // Whether `DirectConnectRequest` is answered and reaches the host (tests may script the replies).
    void setAnswerDirectConnects(bool answer) { answerDirectConnects_ = answer; }
    // Whether `EndSession` is carried out and acknowledged with `SessionEnded`.
    void setAnswerEndSessions(bool answer) { answerEndSessions_ = answer; }
    // Sends one text frame to a client; false when it is not connected.
    bool sendFrame(const QString& clientId, const QString& text);
    // Cuts the connection of `clientId` (every connection when empty) without a close handshake.
    int drop(const QString& clientId);

    QJsonArray clients() const;
    // The frames the clients sent, in arrival order: {"client_id", "text"}.
    QJsonArray frames(const QString& clientId) const;
    void clearFrames() { frames_.clear(); }

    // The frames kept: the latest kMaxFrames, and fewer when their texts add up to more than
    // kMaxFrameBytes.
    static constexpr std::size_t kMaxFrames = 1000;
    static constexpr qsizetype kMaxFrameBytes = 64 * 1024 * 1024;

private:
    struct Connection {
        QString clientId;
        QString userId;
        bool tls = false;
        WebSocketConnection* socket = nullptr;
        QString role;  // "viewer" or "host" once registered
        QString deviceId;
        QString deviceName;
        QJsonObject endpoint;  // a host's published GameStream endpoint
    };
    struct Frame {
        QString clientId;
        QString text;
    };
    struct Session {
        QString hostClientId;
        QString viewerClientId;
        QString requestId;
        bool gameStreamFirst = false;
    };

    void attach(WebSocketConnection* socket, const QString& userId, bool tls);
    void receive(Connection& connection, const QString& text);
    void route(Connection& connection, const QString& type, const QJsonObject& payload);
    void registerViewer(Connection& connection, const QJsonObject& payload);
    void registerHost(Connection& connection, const QJsonObject& payload);
    void directConnect(Connection& viewer, const QJsonObject& payload);
    void answerConnection(Connection& host, const QJsonObject& payload);
    void relay(Connection& sender, const QString& type, QJsonObject payload);
    void endSession(Connection& sender, const QJsonObject& payload);
    void detach(const QString& clientId);
    void endSessionsOf(const QString& clientId, const QJsonObject& notice);
    void deliver(Connection& connection, const QString& type, const QJsonValue& payload);
    void fail(Connection& connection, const QString& code, const QString& message, QJsonObject correlation = {});
    Connection* connection(const QString& clientId);

    AccountRegistry& accounts_;
    std::map<QString, std::unique_ptr<Connection>> connections_;  // by client id
    std::map<QString, Session> sessions_;                         // by session id
    std::optional<std::pair<int, int>> refusal_;                  // status, times left
    bool answerRegistrations_ = true;
    bool answerDirectConnects_ = true;
    bool answerEndSessions_ = true;
    BoundedJournal<Frame> frames_{kMaxFrames, kMaxFrameBytes};
    PinAttemptLimiter pinAttempts_;
};

}  // namespace lumaris::dev_service
