/*
 * Adapts the application's connection manager and connection service to the interfaces that viewer
 * sessions call. Control runs from a session through an adapter to the manager or service, and the
 * answer returns the same way. The adapters keep a reference and no state of their own, so
 * sessions see the same live state as other users of those objects. Calls whose types already
 * match are forwarded inline, while the ones that need conversion are defined in the source file.
 */
#pragma once

#include "connection/connection_manager_notifier.hpp"
#include "connection/connection_service.hpp"
#include "session/remote_session_collaborators.hpp"

namespace lumaris::app {

// What the viewer sessions ask of the connection manager, answered by the application's one
// manager. UI loop; the manager must outlive it.
class ManagerForViewerSessions final : public RemoteSessionConnectionManager {
public:
    explicit ManagerForViewerSessions(ConnectionManagerNotifier& manager) : manager_(manager) {}

    // Repacks the three flags into the manager's own type and returns the manager's answer
    // unchanged.
    bool beginGameStreamSignalingRecovery(const QString& hostId, const QString& sessionId,
                                          GameStreamSignalingRecoveryFlags flags) override;
    bool observeGameStreamSessionRouteReady(const QString& hostId, const QString& sessionId) override {
        return manager_.observeGameStreamSessionRouteReady(hostId, sessionId);
    }
    void notifyWebRtcSessionConnected(const QString& hostId) override { manager_.notifyWebRtcSessionConnected(hostId); }
    // This query and the next go by other names in the manager. Both read its state at the moment
    // of the call, so an answer can change across a suspension.
    bool gameStreamDirectMode() const override { return manager_.isGameStreamMode(); }
    bool nativeMonitorReconnectRunning() const override { return manager_.monitorReconnectInProgress(); }
    // Passes the manager's task straight on without a coroutine of its own, so awaiting it is
    // awaiting the manager.
    QCoro::Task<bool> reconnectForNativeGameStreamMonitor(int monitor) override {
        return manager_.reconnectForNativeGameStreamMonitor(monitor);
    }
    void rememberGameStreamMonitorIntent(int monitor) override { manager_.rememberGameStreamMonitorIntent(monitor); }
    // The authority returned here can later be given to gameStreamMonitorControl or checked for
    // being current. Both go to this same manager, which issued it.
    std::optional<GameStreamMonitorControlAuthority> reserveGameStreamMonitorControlAuthority(bool advance) override {
        return manager_.reserveGameStreamMonitorControlAuthority(advance);
    }
    bool gameStreamMonitorControlAuthorityIsCurrent(const GameStreamMonitorControlAuthority& authority) const override {
        return manager_.gameStreamMonitorControlAuthorityIsCurrent(authority);
    }
    // Answers no value when the manager reports an error.
    QCoro::Task<std::optional<HostMonitorInfo>> gameStreamMonitorControl(
        std::optional<int> monitor, std::optional<GameStreamMonitorControlAuthority> authority) override;

private:
    ConnectionManagerNotifier& manager_;
};

// The authenticated direct connect that a viewer session's reconnect runs, through the
// application's one connection service. UI loop; the service must outlive it.
class DirectConnectForViewerSessions final : public RemoteSessionDirectConnect {
public:
    explicit DirectConnectForViewerSessions(ConnectionService& connections) : connections_(connections) {}

    // Strings and options are taken by value because the coroutine can suspend, and references to
    // a caller's temporaries might not survive until it resumes.
    QCoro::Task<std::expected<QString, DirectConnectFailure>> directConnectToDevice(
        QString deviceId, QString pin, QString codec, ReconnectDirectConnectOptions options) override;

private:
    ConnectionService& connections_;
};

}  // namespace lumaris::app
