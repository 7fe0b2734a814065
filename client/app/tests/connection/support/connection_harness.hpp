#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <memory>
#include <optional>

#include "connection/connection_manager_notifier.hpp"
#include "connection/connection_service.hpp"
#include "connection_doubles.hpp"
#include "gamestream/gamestream_session_notifier.hpp"
#include "signaling_harness.hpp"
#include "task_probe.hpp"

namespace lumaris::app::testing {

// A viewer as the application composes it at the service double: its signaling client (over
// TLS, which the GameStream endpoint needs), the connection manager and direct connect, with
// doubles for the WebRTC viewer sessions and the GameStream start-up. The double can be told to
// hold direct-connect requests so that the test scripts every reply.
class ConnectionHarness : public SignalingHarness {
public:
    ~ConnectionHarness();

    // Starts the double with `settings` stored, signs in and composes the viewer.
    bool start(const QVariantMap& settings = {}, bool tls = true);

    // The viewer's signaling client id, once it has registered.
    QString viewerClientId();
    // The payload of the viewer's `index`-th DirectConnectRequest, once it arrived at the double.
    QJsonObject waitForRequest(int index = 0);
    // Sends `type` with `payload` to the viewer, as the service would.
    void reply(const QString& type, const QJsonObject& payload);
    // Answers a WebRTC request for the host `kHost` with `session`: the service's result, then the
    // host's answer and, when it accepts, its offer.
    void answerWebRtcRequest(const QString& requestId, const QString& session, bool accepted = true);
    // Every frame the viewer sent before now has reached the double.
    void settleViewerFrames();
    // Waits until the viewer's signaling client has handed out `count` messages of `type`.
    bool waitForReceived(const QString& type, qsizetype count = 1);
    // The payloads of the frames of `type` the viewer sent.
    QList<QJsonObject> sent(const QString& type);

    // The connection manager's live recovery epoch.
    std::int64_t liveRecoveryEpoch();

    // A GameStream session towards `hostAddress` as the start-up would adopt it, on `media` (media
    // that carry nothing when none is given).
    GameStreamSessionNotifier& gameStreamSession(const QString& hostAddress = QStringLiteral("192.168.1.20"),
                                                 std::shared_ptr<GameStreamSessionMedia> media = nullptr);

    // A valid endpoint record for the accepted pair, naming `addresses`.
    QJsonObject endpointRecord(const QString& requestId, const QString& hostClientId, const QString& sessionId,
                               const QJsonArray& addresses);

    std::unique_ptr<SignalingService> viewer;
    // What the viewer's signaling client handed out, in order.
    QList<SignalingMessage> received;
    ViewerSessionsDouble sessions;
    StartUpDouble startUp;
    // The GameStream start-up the manager is composed with; the scripted double when unset.
    GameStreamStartUp* gameStreamStartUp = nullptr;
    QStringList receiverCodecs{QStringLiteral("video/H264")};
    std::unique_ptr<ConnectionManagerNotifier> manager;
    std::unique_ptr<ConnectionService> connections;

private:
    std::vector<std::unique_ptr<GameStreamSessionNotifier>> gameStreamSessions_;
};

inline const QString kLaunchToken = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyzABCDEFG");
inline const QString kDigest = QString(64, u'a');
// The device the tests connect to, its host's signaling client id and the session it grants.
inline const QString kDevice = QStringLiteral("device-1");
inline const QString kHost = QStringLiteral("host-client-1");
inline const QString kSession = QStringLiteral("session-1");

using DirectConnectProbe = TaskProbe<std::expected<QString, ConnectionError>>;

}  // namespace lumaris::app::testing
