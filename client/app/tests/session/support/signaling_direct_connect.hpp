/*
 * Stands in for the two collaborators that a viewer session asks for connections. One really
 * performs the direct connect over a signaling service, with its deadline on the given clock; the
 * other records what the session reports and answers with fixed values. With those answers
 * GameStream never takes over, so the session under test stays on its WebRTC path. Tests read the
 * request count and the recorded lists afterwards.
 */
#pragma once

#include <QObject>

#include "core/clock.hpp"
#include "session/remote_session_collaborators.hpp"
#include "signaling/signaling_service.hpp"

namespace lumaris::app::testing {

// The direct-connect exchange of the connection service, reduced to the WebRTC path a viewer
// session needs: `DirectConnectRequest`, then the correlated `DirectConnectResult`,
// `ConnectionResponse` and the host's offer (put back for the session unless the session exists).
class SignalingDirectConnect final : public QObject, public RemoteSessionDirectConnect {
    Q_OBJECT

public:
    // Keeps references only, so the signaling service and the clock must outlive this object.
    SignalingDirectConnect(SignalingService& signaling, Clock& clock) : signaling_(signaling), clock_(clock) {}

    // Gives the host's client id, not the device id that was passed in. An empty `pin` is sent as
    // no pin.
    QCoro::Task<std::expected<QString, DirectConnectFailure>> directConnectToDevice(
        QString deviceId, QString pin, QString codec, ReconnectDirectConnectOptions options) override;

    // Counts calls as they start, so failed and timed-out attempts are included.
    int requests() const { return requests_; }

private:
    SignalingService& signaling_;
    Clock& clock_;
    int requests_ = 0;
};

// What the viewer session asked of the connection manager, which takes over nothing.
class RecordingConnectionManager final : public RemoteSessionConnectionManager {
public:
    // Serves both lists below; entries in `routesReady` carry default flags because that call has
    // none.
    struct Recovery {
        QString hostId;
        QString sessionId;
        GameStreamSignalingRecoveryFlags flags;
    };

    bool beginGameStreamSignalingRecovery(const QString& hostId, const QString& sessionId,
                                          GameStreamSignalingRecoveryFlags flags) override {
        // Recorded first, then declined: false tells the session that no GameStream recovery has
        // begun.
        recoveries.push_back({hostId, sessionId, flags});
        return false;
    }
    bool observeGameStreamSessionRouteReady(const QString& hostId, const QString& sessionId) override {
        routesReady.push_back({hostId, sessionId, {}});
        return true;
    }
    void notifyWebRtcSessionConnected(const QString& hostId) override { connected.push_back(hostId); }

    bool gameStreamDirectMode() const override { return false; }
    bool nativeMonitorReconnectRunning() const override { return false; }
    QCoro::Task<bool> reconnectForNativeGameStreamMonitor(int) override { co_return false; }
    void rememberGameStreamMonitorIntent(int monitor) override { monitorIntents.push_back(monitor); }
    // No authority is handed out, which fits the check below that calls none current and the
    // monitor control that returns nothing.
    std::optional<GameStreamMonitorControlAuthority> reserveGameStreamMonitorControlAuthority(bool) override {
        return std::nullopt;
    }
    bool gameStreamMonitorControlAuthorityIsCurrent(const GameStreamMonitorControlAuthority&) const override {
        return false;
    }
    QCoro::Task<std::optional<HostMonitorInfo>> gameStreamMonitorControl(
        std::optional<int>, std::optional<GameStreamMonitorControlAuthority>) override {
        co_return std::nullopt;
    }

    std::vector<Recovery> recoveries;
    std::vector<Recovery> routesReady;
    QStringList connected;
    std::vector<int> monitorIntents;
};

}  // namespace lumaris::app::testing
