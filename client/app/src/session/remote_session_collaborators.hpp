#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "core/async_event.hpp"

namespace lumaris::app {

struct GameStreamSignalingRecoveryFlags {
    bool reconnectAfterTerminal = false;
    bool serverManagedGrace = false;
    bool terminal = false;
};

// What a viewer session asks of the connection manager, which owns the connection state the
// screens show and the GameStream session beside the WebRTC one.
class RemoteSessionConnectionManager {
public:
    virtual ~RemoteSessionConnectionManager() = default;

    // The signaling peer of a GameStream session was lost; true when the manager takes over.
    virtual bool beginGameStreamSignalingRecovery(const QString& hostId, const QString& sessionId,
                                                  GameStreamSignalingRecoveryFlags flags) = 0;
    // The host says the GameStream session's route is ready; true when accepted.
    virtual bool observeGameStreamSessionRouteReady(const QString& hostId, const QString& sessionId) = 0;
    // The WebRTC session shows decoded video.
    virtual void notifyWebRtcSessionConnected(const QString& hostId) = 0;
};

struct ReconnectDirectConnectOptions {
    std::chrono::milliseconds timeout{30000};
    // The attempt only re-authorises a WebRTC session that exists already.
    bool reuseExistingWebRtcSession = false;
    // False once the attempt is obsolete.
    std::function<bool()> attemptIsCurrent;
    // Set when the caller gives the attempt up.
    std::shared_ptr<AsyncEvent> attemptInvalidated;
    std::function<void(const QString& hostId)> onHostResolved;
    std::function<void(const QString& hostId, const QString& sessionId)> onAuthorizationAccepted;
};

struct DirectConnectFailure {
    QString message;
    bool timedOut = false;
};

// The authenticated direct-connect exchange through signaling, which a reconnect attempt runs.
class RemoteSessionDirectConnect {
public:
    virtual ~RemoteSessionDirectConnect() = default;

    // The host's signaling client id once the host accepted.
    virtual QCoro::Task<std::expected<QString, DirectConnectFailure>> directConnectToDevice(
        QString deviceId, QString pin, QString codec, ReconnectDirectConnectOptions options) = 0;
};

}  // namespace lumaris::app
