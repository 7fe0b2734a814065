/*
 * Admits WebSocket clients by token and keeps each under a fresh client id until its socket
 * disconnects. Text from a client goes from the socket's signal through receive, which journals
 * and checks it, on to route; answers leave through deliver as an envelope of type and payload.
 * Connections and sessions refer to each other by client id and not by pointer, so each use looks
 * the id up and copes with a peer that has gone. When a connection ends, detach removes it first
 * and then tells the other end of each of its sessions.
 */
#include "signaling_broker.hpp"

#include <QJsonDocument>
#include <QSslSocket>
#include <QUuid>

#include "router.hpp"

namespace lumaris::dev_service {

namespace {

QString newId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

}  // namespace

SignalingBroker::SignalingBroker(AccountRegistry& accounts, QObject* parent) : QObject(parent), accounts_(accounts) {}

SignalingBroker::~SignalingBroker() {
    for (auto& [id, connection] : connections_) {
        // Cuts the signals first: a disconnect during deletion would otherwise call detach, which
        // erases from the map this loop walks.
        connection->socket->disconnect(this);
        delete connection->socket;
    }
}

std::optional<HttpResponse> SignalingBroker::upgrade(QTcpSocket* socket, const HttpRequest& request,
                                                     QByteArray pending) {
    if (request.path != u"/ws") return errorResponse(404, QStringLiteral("Not found"));
    // A scripted refusal comes before the handshake and token checks, so it also uses up a turn on
    // a request that would have failed those. Another path does not use one up. With (503, 2) the
    // next two upgrades get 503 and the third is checked as usual.
    if (refusal_) {
        const int status = refusal_->first;
        if (--refusal_->second <= 0) refusal_.reset();
        return errorResponse(status, QStringLiteral("Upgrade refused by test control"));
    }
    if (auto refusal = handshakeRefusal(request)) return refusal;
    const QString token = request.query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    // The token from the query is put into the form of an Authorization header, so the registry's
    // header lookup serves here too.
    const auto user = accounts_.userForAuthorization(QByteArray("Bearer ") + token.toUtf8());
    if (token.isEmpty() || !user) return errorResponse(401, QStringLiteral("Invalid or expired token"));
    const bool tls = qobject_cast<QSslSocket*>(socket) != nullptr;
    // From here on the new connection has the socket, and the empty result tells the caller not to
    // answer on it.
    attach(new WebSocketConnection(socket, request, std::move(pending)), user->id, tls);
    return std::nullopt;
}

void SignalingBroker::attach(WebSocketConnection* socket, const QString& userId, bool tls) {
    auto connection = std::make_unique<Connection>();
    connection->clientId = newId();
    connection->userId = userId;
    connection->tls = tls;
    connection->socket = socket;
    // A copy for the handlers below and for the map key, as the connection itself is moved into
    // the map at the end. The handlers look the id up again, so a text that arrives after detach
    // is dropped.
    const QString clientId = connection->clientId;
    connect(socket, &WebSocketConnection::textReceived, this, [this, clientId](const QString& text) {
        if (Connection* sender = this->connection(clientId)) receive(*sender, text);
    });
    connect(socket, &WebSocketConnection::disconnected, this, [this, clientId] { detach(clientId); });
    connections_.emplace(clientId, std::move(connection));
}

void SignalingBroker::receive(Connection& connection, const QString& text) {
    // Journaled before any check, so tests can read malformed frames too. The size is that of the
    // UTF-16 text: 100 characters count as 200 bytes.
    frames_.append({connection.clientId, text}, text.size() * static_cast<qsizetype>(sizeof(QChar)));
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    const QJsonValue type = document.object().value(u"type");
    const QJsonValue payload = document.object().value(u"payload");
    // An explicit null payload passes and is routed as an empty object. A payload that is absent
    // is undefined, which is neither object nor null, and gets the error.
    if (!document.isObject() || !type.isString() || !(payload.isObject() || payload.isNull())) {
        fail(connection, QStringLiteral("invalid_message"), QStringLiteral("Malformed signaling message"));
        return;
    }
    route(connection, type.toString(), payload.toObject());
}

void SignalingBroker::detach(const QString& clientId) {
    const auto found = connections_.find(clientId);
    if (found == connections_.end()) return;
    // Taken out of the map before peers are told, so lookups no longer find this client, while its
    // role and device can still be read below. A second call for the same id finds nothing and
    // returns.
    const std::unique_ptr<Connection> connection = std::move(found->second);
    connections_.erase(found);
    // Deletion waits for the event loop because this runs inside a signal of that very socket.
    connection->socket->deleteLater();
    if (connection->role == u"host") {
        // The device may no longer be in the registry, in which case there is nothing to mark.
        if (DevDevice* device = accounts_.findDevice(connection->deviceId)) device->online = false;
    }
    endSessionsOf(clientId, {{QStringLiteral("final_disconnect"), false},
                             {QStringLiteral("recoverable"), true},
                             {QStringLiteral("reason"), QStringLiteral("peer_connection_lost")}});
}

// Removes each session that has this client at either end and sends the notice, completed with the
// peer and session ids, to the other end. A session whose other end is gone too is removed without
// a notice.
void SignalingBroker::endSessionsOf(const QString& clientId, const QJsonObject& notice) {
    for (auto session = sessions_.begin(); session != sessions_.end();) {
        const Session& ended = session->second;
        if (ended.hostClientId != clientId && ended.viewerClientId != clientId) {
            ++session;
            continue;
        }
        const QString otherEnd = ended.hostClientId == clientId ? ended.viewerClientId : ended.hostClientId;
        if (Connection* peer = connection(otherEnd)) {
            QJsonObject payload = notice;
            payload.insert(QStringLiteral("peer_id"), clientId);
            payload.insert(QStringLiteral("session_id"), session->first);
            deliver(*peer, QStringLiteral("PeerDisconnected"), payload);
        }
        // `ended` refers into the erased entry and must not be used after this; erase returns the
        // next session, so only the skipping branch advances the iterator.
        session = sessions_.erase(session);
    }
}

void SignalingBroker::deliver(Connection& connection, const QString& type, const QJsonValue& payload) {
    const QJsonObject envelope{{QStringLiteral("type"), type}, {QStringLiteral("payload"), payload}};
    connection.socket->sendText(QString::fromUtf8(QJsonDocument(envelope).toJson(QJsonDocument::Compact)));
}

// The fields of `correlation` travel beside code and message, so the client can match the error to
// its request; fields of those two names are overwritten.
void SignalingBroker::fail(Connection& connection, const QString& code, const QString& message,
                           QJsonObject correlation) {
    correlation.insert(QStringLiteral("code"), code);
    correlation.insert(QStringLiteral("message"), message);
    deliver(connection, QStringLiteral("Error"), correlation);
}

// Null for an unknown id; the pointer holds only until that client is detached.
SignalingBroker::Connection* SignalingBroker::connection(const QString& clientId) {
    const auto found = connections_.find(clientId);
    return found == connections_.end() ? nullptr : found->second.get();
}

// A new call replaces what was left of the previous one, and a count of zero or less lifts the
// refusal.
void SignalingBroker::refuseUpgrades(int status, int times) {
    if (times <= 0) {
        refusal_.reset();
        return;
    }
    refusal_ = std::pair(status, times);
}

bool SignalingBroker::sendFrame(const QString& clientId, const QString& text) {
    Connection* target = connection(clientId);
    if (target == nullptr) return false;
    // Sent as it stands, without the envelope that deliver adds, so a test can also send malformed
    // messages.
    target->socket->sendText(text);
    return true;
}

int SignalingBroker::drop(const QString& clientId) {
    // An abort may end the connection (and its entry) at once.
    std::vector<WebSocketConnection*> victims;
    for (const auto& [id, connection] : connections_) {
        if (clientId.isEmpty() || id == clientId) victims.push_back(connection->socket);
    }
    for (WebSocketConnection* socket : victims) socket->abort();
    // The number of connections cut; 0 tells a test that the id was not connected.
    return static_cast<int>(victims.size());
}

QJsonArray SignalingBroker::clients() const {
    QJsonArray clients;
    // Listed in order of client id, not of arrival; role and device fields are empty until
    // something sets them.
    for (const auto& [id, connection] : connections_) {
        const auto user = accounts_.userById(connection->userId);
        clients.append(QJsonObject{{QStringLiteral("client_id"), id},
                                   {QStringLiteral("email"), user ? user->email : QString()},
                                   {QStringLiteral("tls"), connection->tls},
                                   {QStringLiteral("role"), connection->role},
                                   {QStringLiteral("device_id"), connection->deviceId},
                                   {QStringLiteral("device_name"), connection->deviceName}});
    }
    return clients;
}

QJsonArray SignalingBroker::frames(const QString& clientId) const {
    QJsonArray frames;
    // Frames are stored apart from connections, so those of clients that have left are still
    // listed.
    frames_.forEach([&](const Frame& frame) {
        if (!clientId.isEmpty() && frame.clientId != clientId) return;
        frames.append(QJsonObject{{QStringLiteral("client_id"), frame.clientId}, {QStringLiteral("text"), frame.text}});
    });
    return frames;
}

}  // namespace lumaris::dev_service
