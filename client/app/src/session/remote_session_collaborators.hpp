#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "core/async_event.hpp"
#include "session/monitor_control_authority.hpp"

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

    // Monitor control of a GameStream session.
    // The connection runs on the direct GameStream path.
    virtual bool gameStreamDirectMode() const = 0;
    // A reconnect of the native GameStream session onto another monitor is under way.
    virtual bool nativeMonitorReconnectRunning() const = 0;
    // Reconnects the native session on `monitor`; true when it shows that monitor afterwards.
    virtual QCoro::Task<bool> reconnectForNativeGameStreamMonitor(int monitor) = 0;
    // Later GameStream launches of the device start on `monitor`.
    virtual void rememberGameStreamMonitorIntent(int monitor) = 0;
    // The authority of a new selection (`advance`) or of the current one; none without a session.
    virtual std::optional<GameStreamMonitorControlAuthority> reserveGameStreamMonitorControlAuthority(bool advance) = 0;
    virtual bool gameStreamMonitorControlAuthorityIsCurrent(
        const GameStreamMonitorControlAuthority& authority) const = 0;
    // Selects `monitor` (or only asks, without one) over the GameStream control path; none when
    // the control path gave no answer.
    virtual QCoro::Task<std::optional<HostMonitorInfo>> gameStreamMonitorControl(
        std::optional<int> monitor, std::optional<GameStreamMonitorControlAuthority> authority) = 0;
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
