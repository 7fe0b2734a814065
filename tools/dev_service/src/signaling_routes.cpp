/*
 * Dispatches each client message by type and keeps the state that later messages depend on.
 * Registration gives a connection its role and device id; a direct-connect request finds a host by
 * that device id, checks account or PIN, and records a session. The host's answer is then matched
 * to that session, which also lets two accounts relay messages to each other until a refusal or an
 * end removes it. Connections, sessions, accounts and PIN attempts are shared by the handlers, so
 * a field one of them sets is often a condition in another.
 */
#include <QRandomGenerator>
#include <QUuid>

#include "secret_compare.hpp"
#include "signaling_broker.hpp"

// How the broker handles each message a client sends, as the service does: registrations,
// direct-connect requests, host answers, session ends and the messages that one end addresses
// to another (delivered with the sender's id in place of the target's).
namespace lumaris::dev_service {
namespace {

const QString kFromId = QStringLiteral("from_id");

QString newRouteId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The upper bound is exclusive, so the id runs from 100000000 to 999999999: nine digits, never a
// leading zero.
QString randomAccessId() {
    return QString::number(QRandomGenerator::global()->bounded(100'000'000, 1'000'000'000));
}

// The GameStream endpoint that a host published in its registration, when it published one.
QJsonObject publishedEndpoint(const QJsonObject& registration) {
    // A numeric port is what marks an endpoint as published; the string "47989" does not count.
    // The empty object returned otherwise is what directConnect and answerConnection test with
    // isEmpty(). A field the host left out is undefined, and QJsonObject drops such keys, so it is
    // absent from the result too.
    if (!registration.value(u"gamestream_port").isDouble()) return {};
    return {{QStringLiteral("addresses"), registration.value(u"gamestream_addresses")},
            {QStringLiteral("port"), registration.value(u"gamestream_port")},
            {QStringLiteral("certificate_sha256"), registration.value(u"gamestream_cert_sha256")},
            {QStringLiteral("udp_candidates"), registration.value(u"gamestream_udp_candidates")}};
}

bool isRelayed(const QString& type) {
    static const QStringList relayed = {QStringLiteral("SdpOffer"),
                                        QStringLiteral("SdpAnswer"),
                                        QStringLiteral("IceCandidate"),
                                        QStringLiteral("StartDataTransport"),
                                        QStringLiteral("StartFileTransport"),
                                        QStringLiteral("StartWebRtcFallback"),
                                        QStringLiteral("SessionUnavailable"),
                                        QStringLiteral("GameStreamControlRequest"),
                                        QStringLiteral("GameStreamControlResponse")};
    // Types outside this list end as unknown_message in route(), so a new peer-to-peer message has
    // to be added here to be forwarded.
    return relayed.contains(type);
}

// A device marked as protected but never given a PIN admits no stranger: a missing or empty PIN
// must not match the empty one it holds.
bool opensWithPin(const DevDevice& device, const QJsonValue& offered) {
    // A PIN sent as a JSON number is refused like a wrong one: 1234 does not match "1234".
    if (!device.hasPin || device.pin.isEmpty() || !offered.isString()) return false;
    return sameSecret(offered.toString(), device.pin);
}

}  // namespace

// The order of the tests matters. Ping and the two registrations come before the role check, so
// they work on a fresh connection; whatever else such a connection sends, even an unknown type,
// gets not_registered.
void SignalingBroker::route(Connection& connection, const QString& type, const QJsonObject& payload) {
    if (type == u"Ping") {
        deliver(connection, QStringLiteral("Pong"), QJsonValue::Null);
    } else if (type == u"RegisterViewer") {
        registerViewer(connection, payload);
    } else if (type == u"RegisterHost") {
        registerHost(connection, payload);
    } else if (connection.role.isEmpty()) {
        fail(connection, QStringLiteral("not_registered"), QStringLiteral("Register before sending ") + type);
    } else if (type == u"DirectConnectRequest") {
        // With answers switched off the request is dropped without a reply or an error, and no
        // session is created, so the viewer sees a broker that stays silent.
        if (answerDirectConnects_) directConnect(connection, payload);
    } else if (type == u"ConnectionResponse") {
        answerConnection(connection, payload);
    } else if (type == u"EndSession") {
        if (answerEndSessions_) endSession(connection, payload);
    } else if (type == u"Disconnect") {
        // Takes no session id from the payload: it acts on the sender's client id and supplies the
        // fields that describe a final end.
        endSessionsOf(connection.clientId, {{QStringLiteral("final_disconnect"), true},
                                            {QStringLiteral("recoverable"), false},
                                            {QStringLiteral("reason"), QStringLiteral("host_disconnected")}});
    } else if (isRelayed(type)) {
        relay(connection, type, payload);
    } else {
        fail(connection, QStringLiteral("unknown_message"), QStringLiteral("Unknown message type ") + type);
    }
}

void SignalingBroker::registerViewer(Connection& connection, const QJsonObject& payload) {
    connection.role = QStringLiteral("viewer");
    connection.deviceId = payload.value(u"device_id").toString();
    connection.deviceName = payload.value(u"device_name").toString();
    // The role and device are stored before this return, so with answers switched off the client
    // still counts as registered and its later messages pass the role check in route().
    if (!answerRegistrations_) return;
    deliver(connection, QStringLiteral("Registered"),
            QJsonObject{{QStringLiteral("client_id"), connection.clientId},
                        {QStringLiteral("device_id"), connection.deviceId},
                        {QStringLiteral("connection_code"), QJsonValue::Null},
                        {QStringLiteral("authorization_request_correlation"), true}});
}

// A host keeps its canonical device id while it belongs to the host's account; an id of another
// account is a conflict when the host claims it as canonical, and is replaced otherwise.
void SignalingBroker::registerHost(Connection& connection, const QJsonObject& payload) {
    // The id is chosen in steps: persistent_device_id if given, else device_id, else a new one.
    // For an id owned by another account, a persistent claim fails, while a plain device_id is
    // replaced by a new id.
    const QString claimed = payload.value(u"persistent_device_id").toString();
    QString deviceId = claimed.isEmpty() ? payload.value(u"device_id").toString() : claimed;
    const DevDevice* known = accounts_.findDevice(deviceId);
    if (known != nullptr && known->ownerId != connection.userId) {
        if (!claimed.isEmpty()) {
            fail(connection, QStringLiteral("device_identity_conflict"),
                 QStringLiteral("The device belongs to another account"));
            // Leaving here keeps the connection's role as it was, so a new connection that hits
            // the conflict remains unregistered.
            return;
        }
        deviceId.clear();
    }
    if (deviceId.isEmpty()) deviceId = newRouteId();
    // Looked up again because the id may just have been replaced. A device found now belongs to
    // this account and keeps its access id, so a host that registers again gets the same
    // connection code.
    DevDevice* device = accounts_.findDevice(deviceId);
    if (device == nullptr) {
        accounts_.putDevice({.id = deviceId,
                             .ownerId = connection.userId,
                             .accessId = randomAccessId(),
                             .name = payload.value(u"device_name").toString(),
                             .platform = payload.value(u"platform").toString(QStringLiteral("macos")).toLower(),
                             .lastSeen = QStringLiteral("2024-05-12T08:00:00Z")});
        // Fetches the stored entry, since the changes below must reach the account store and not
        // the temporary handed to putDevice.
        device = accounts_.findDevice(deviceId);
    }
    device->online = true;
    connection.role = QStringLiteral("host");
    connection.deviceId = deviceId;
    connection.deviceName = payload.value(u"device_name").toString();
    // Replaced at each registration: a host that registers again without a port loses the endpoint
    // it published before.
    connection.endpoint = publishedEndpoint(payload);
    if (!answerRegistrations_) return;
    deliver(connection, QStringLiteral("Registered"),
            QJsonObject{{QStringLiteral("client_id"), connection.clientId},
                        {QStringLiteral("device_id"), deviceId},
                        {QStringLiteral("connection_code"), device->accessId},
                        {QStringLiteral("authorization_request_correlation"), true}});
}

// Answers a viewer that wants to reach a device. A viewer on the host's own account needs no PIN;
// others must offer the right one and are subject to the attempt limit. Success creates a session
// and tells both sides; an absent host, an unknown device and a wrong PIN all give the same
// unsuccessful result.
void SignalingBroker::directConnect(Connection& viewer, const QJsonObject& payload) {
    const QString requestId = payload.value(u"request_id").toString();
    const QString target = payload.value(u"target_device_id").toString();
    Connection* host = nullptr;
    for (const auto& [id, candidate] : connections_) {
        // There is no break, so if several host connections carry the same device id, the last one
        // in the map's order is used.
        if (candidate->role == u"host" && candidate->deviceId == target) host = candidate.get();
    }
    const DevDevice* device = accounts_.findDevice(target);
    bool allowed = host != nullptr && device != nullptr && host->userId == viewer.userId;
    if (!allowed && host != nullptr && device != nullptr) {
        // The lock is checked before the PIN, so even the right PIN is refused while it lasts. It
        // is looked up by target and viewer account, not by connection, so reconnecting does not
        // change the key.
        if (const auto locked = pinAttempts_.lockedFor(target, viewer.userId)) {
            // The message rounds the wait up to whole seconds: 1500 ms gives (1500 + 999) / 1000 =
            // 2, and 1000 ms gives 1. The exact wait goes into retry_after_ms.
            fail(viewer, QStringLiteral("too_many_pin_attempts"),
                 QStringLiteral("Too many wrong PINs; try again in %1 s").arg((locked->count() + 999) / 1000),
                 {{QStringLiteral("request_id"), requestId},
                  {QStringLiteral("retry_after_ms"), static_cast<qint64>(locked->count())}});
            return;
        }
        allowed = opensWithPin(*device, payload.value(u"pin"));
        if (allowed) {
            pinAttempts_.recordRightPin(target, viewer.userId);
        } else {
            // Reached only for a connected host with a known device, so requests for an absent
            // target are not counted. A missing PIN counts as a wrong one.
            pinAttempts_.recordWrongPin(target, viewer.userId);
        }
    }
    if (!allowed) {
        deliver(viewer, QStringLiteral("DirectConnectResult"),
                QJsonObject{{QStringLiteral("request_id"), requestId},
                            {QStringLiteral("success"), false},
                            {QStringLiteral("host_client_id"), QJsonValue::Null},
                            {QStringLiteral("session_id"), QJsonValue::Null}});
        return;
    }
    const QString sessionId = newRouteId();
    const bool gameStreamFirst = payload.value(u"gamestream_first").toBool();
    // Stored before either side is told, because the host's answer and relayed messages are
    // checked against this entry. The request id is kept so that the later answer can be tied to
    // the viewer's request.
    sessions_[sessionId] = {host->clientId, viewer.clientId, requestId, gameStreamFirst};
    deliver(viewer, QStringLiteral("DirectConnectResult"),
            QJsonObject{{QStringLiteral("request_id"), requestId},
                        {QStringLiteral("success"), true},
                        {QStringLiteral("host_client_id"), host->clientId},
                        {QStringLiteral("session_id"), sessionId}});
    // GameStream is authorized only when the viewer asked for it first, the host's connection has
    // its tls flag set and the host published an endpoint; gamestream_first repeats the viewer's
    // wish alone.
    deliver(*host, QStringLiteral("ConnectionRequest"),
            QJsonObject{
                {QStringLiteral("viewer_id"), viewer.clientId},
                {QStringLiteral("viewer_name"), viewer.deviceName},
                {QStringLiteral("session_id"), sessionId},
                {QStringLiteral("viewer_uses_local_cursor"), payload.value(u"viewer_uses_local_cursor")},
                {QStringLiteral("gamestream_authorized"), gameStreamFirst && host->tls && !host->endpoint.isEmpty()},
                {QStringLiteral("gamestream_first"), gameStreamFirst}});
}

// Passes the host's decision on to the viewer. Only the host recorded in the session may answer;
// an unknown session, another host's session and a viewer that is gone all give session_not_found.
void SignalingBroker::answerConnection(Connection& host, const QJsonObject& payload) {
    const QString sessionId = payload.value(u"session_id").toString();
    const auto session = sessions_.find(sessionId);
    Connection* viewer = connection(payload.value(u"viewer_id").toString());
    if (viewer == nullptr || session == sessions_.end() || session->second.hostClientId != host.clientId) {
        fail(host, QStringLiteral("session_not_found"), QStringLiteral("No such session"),
             {{QStringLiteral("session_id"), sessionId}});
        return;
    }
    const bool accepted = payload.value(u"accepted").toBool();
    const QJsonValue launchToken = payload.value(u"gamestream_launch_token");
    // The endpoint goes out only for an accepted GameStream-first session with a launch token, and
    // before the ConnectionResponse, so a viewer that reads in order has it when it learns of the
    // acceptance.
    if (accepted && session->second.gameStreamFirst && launchToken.isString() && !host.endpoint.isEmpty()) {
        // Works on a copy, so the session's ids and token do not stay in the endpoint the host
        // registered.
        QJsonObject endpoint = host.endpoint;
        endpoint.insert(QStringLiteral("host_client_id"), host.clientId);
        endpoint.insert(QStringLiteral("session_id"), sessionId);
        endpoint.insert(QStringLiteral("request_id"), session->second.requestId);
        endpoint.insert(QStringLiteral("launch_token"), launchToken);
        endpoint.insert(QStringLiteral("expires_at_ms"), payload.value(u"gamestream_expires_at_ms"));
        deliver(*viewer, QStringLiteral("GameStreamEndpoint"), endpoint);
    }
    // The host's other fields pass through unchanged; viewer_id is swapped for host_id, so the
    // receiver sees who answered.
    QJsonObject response = payload;
    response.remove(QStringLiteral("viewer_id"));
    response.insert(QStringLiteral("host_id"), host.clientId);
    response.insert(QStringLiteral("request_id"), session->second.requestId);
    deliver(*viewer, QStringLiteral("ConnectionResponse"), response);
    // A refused session stops linking the two clients for relay(). An accepted one stays, since
    // later messages and EndSession look it up.
    if (!accepted) sessions_.erase(session);
}

// Forwards a message between two clients. The payload is taken by value because its addressing is
// rewritten before delivery.
void SignalingBroker::relay(Connection& sender, const QString& type, QJsonObject payload) {
    const QString targetId = payload.value(u"target_id").toString();
    Connection* target = connection(targetId);
    // A session counts in both directions and from its creation in directConnect, so peers of
    // different accounts can exchange messages even before the host has accepted.
    const bool sharesSession = std::ranges::any_of(sessions_, [&](const auto& entry) {
        const Session& session = entry.second;
        return (session.hostClientId == sender.clientId && session.viewerClientId == targetId) ||
               (session.viewerClientId == sender.clientId && session.hostClientId == targetId);
    });
    // Clients of one account may reach each other without a session. An absent, unregistered or
    // unrelated target gives the same error, so the sender cannot tell these cases apart.
    if (target == nullptr || target->role.isEmpty() || (target->userId != sender.userId && !sharesSession)) {
        fail(sender, QStringLiteral("peer_not_found"), QStringLiteral("The target is not connected"),
             {{QStringLiteral("target_id"), targetId}, {QStringLiteral("session_id"), payload.value(u"session_id")}});
        return;
    }
    payload.remove(QStringLiteral("target_id"));
    // SessionUnavailable names its sender peer_id, the other types from_id. The insert replaces a
    // value the client wrote under that key itself.
    if (type == u"SessionUnavailable") {
        payload.insert(QStringLiteral("peer_id"), sender.clientId);
    } else {
        payload.insert(kFromId, sender.clientId);
    }
    // Matches StartDataTransport, StartFileTransport and StartWebRtcFallback, which carry the
    // sender's id a second time as viewer_id.
    if (type.startsWith(u"Start")) payload.insert(QStringLiteral("viewer_id"), sender.clientId);
    deliver(*target, type, payload);
}

void SignalingBroker::endSession(Connection& sender, const QJsonObject& payload) {
    const QString targetId = payload.value(u"target_id").toString();
    const QString sessionId = payload.value(u"session_id").toString();
    const auto session = sessions_.find(sessionId);
    // Worked out before the erase, which invalidates the iterator. Only the session's host or
    // viewer can end it.
    const bool known = session != sessions_.end() && (session->second.hostClientId == sender.clientId ||
                                                      session->second.viewerClientId == sender.clientId);
    if (known) sessions_.erase(session);
    if (Connection* target = connection(targetId); known && target != nullptr) {
        deliver(*target, QStringLiteral("PeerDisconnected"),
                QJsonObject{{QStringLiteral("peer_id"), sender.clientId},
                            {QStringLiteral("session_id"), sessionId},
                            {QStringLiteral("final_disconnect"), true},
                            {QStringLiteral("recoverable"), false},
                            {QStringLiteral("reason"), QStringLiteral("session_ended")}});
    }
    // Sent even when the session is unknown. If both sides end the same session, the second finds
    // it gone and still gets SessionEnded, while no second PeerDisconnected goes out.
    deliver(sender, QStringLiteral("SessionEnded"),
            QJsonObject{{QStringLiteral("peer_id"), targetId}, {QStringLiteral("session_id"), sessionId}});
}

}  // namespace lumaris::dev_service
