#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QStringList>

#include <chrono>
#include <memory>

namespace lumaris::app::testing {

// The service double (tools/dev_service) as a child process on a free port of 127.0.0.1 (or of
// the `--address` that `arguments` name), with its test controls. Stopped when destroyed. Calls block, running the Qt
// event loop, within bounds.
class DevServiceProcess {
public:
    // Nothing (and a test failure) when it does not come up within 10 s.
    static std::unique_ptr<DevServiceProcess> start(const QStringList& arguments = {});
    ~DevServiceProcess();

    DevServiceProcess(const DevServiceProcess&) = delete;
    DevServiceProcess& operator=(const DevServiceProcess&) = delete;

    // "http://<address>:<port>".
    QString baseUrl() const { return baseUrl_; }
    // "https://<address>:<port>", with the certificate that the double made at start.
    QString tlsBaseUrl() const { return tlsBaseUrl_; }
    QSslCertificate certificate();

    // The requests it received on `path` (every path when empty): objects with `method`, `path`,
    // `query`, `headers` (lower-case names) and `body`.
    QJsonArray received(const QString& path = {});
    // Waits until at least `count` requests arrived on `path`; returns what arrived.
    QJsonArray waitForRequests(const QString& path, int count,
                               std::chrono::milliseconds limit = std::chrono::seconds(10));
    void clearReceived();

    // A scripted answer: {"method", "path", "status"?, "body"?, "headers"?, "delay_ms"?, "times"?}.
    void addFault(const QJsonObject& fault);
    void clearFaults();

    // A session minted without a browser: {"email"?, "display_name"?, "access_ttl_s"?} ->
    // {"user", "access_token", "refresh_token"}.
    QJsonObject mintSession(const QJsonObject& request = {});
    // Tokens issued so far are refused from now on.
    void revokeTokens(bool accessTokens, bool refreshTokens);
    // {"owner_email"?, "id", "access_id", "name", "display_name"?, "platform"?, "last_seen"?,
    //  "is_online"?, "has_pin"?}
    void addDevice(const QJsonObject& device);

    // The signaling broker: connected clients ({"client_id", "email", "tls", "role", "device_id",
    // "device_name"}), the text frames they sent (all clients when `clientId` is empty), a frame
    // sent to a client, cut connections, refused upgrades, and whether registrations and direct
    // connects are answered.
    QJsonArray signalingClients();
    QStringList signalingFrames(const QString& clientId = {});
    void clearSignalingFrames();
    bool sendSignaling(const QString& clientId, const QJsonObject& message);
    bool sendSignalingText(const QString& clientId, const QString& text);
    int dropSignaling(const QString& clientId = {});
    void refuseSignaling(int status, int times = 1);
    void answerRegistrations(bool answer);
    void answerDirectConnects(bool answer);
    void answerEndSessions(bool answer);

private:
    DevServiceProcess() = default;

    QJsonObject control(const QByteArray& verb, const QString& pathAndQuery, const QJsonObject& body = {},
                        int* status = nullptr);

    QProcess process_;
    QString baseUrl_;
    QString tlsBaseUrl_;
};

}  // namespace lumaris::app::testing
