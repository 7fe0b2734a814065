/*
 * Adapts the connection manager to the session interface the remote pages use. Almost everything
 * is a direct forward, so the manager stays the single owner of connection state and the adapter
 * has nothing to keep in step. Calls go down to the manager, and its change signal comes back up
 * through the constructor's connection.
 */
#pragma once

#include "connection/connection_manager_notifier.hpp"
#include "ui/remote_session_ports.hpp"

namespace lumaris::app {

// The remote page's view of the connection manager's state.
RemoteConnectionState remoteConnectionState(const ConnectionState& state);

// The connection manager as the remote pages see it: its state, and the GameStream path of
// their input. UI thread; the manager must outlive it.
class ManagerRemoteConnectionSession final : public RemoteConnectionSession {
public:
    explicit ManagerRemoteConnectionSession(ConnectionManagerNotifier& manager, QObject* parent = nullptr);

    // Builds a new value on each call, so a caller needing several fields that agree should keep
    // one result.
    RemoteConnectionState state() const override { return remoteConnectionState(manager_.state()); }
    bool managesSession(const QString& sessionId) const override { return manager_.managesSession(sessionId); }
    // This name hides QObject::disconnect inside the class; breaking a signal connection from here
    // needs the qualified name.
    QCoro::Task<> disconnect() override { return manager_.disconnect(); }
    void endSessionAsTheApplicationEnds() override { manager_.endSessionAsTheApplicationEnds(); }

    // The bool results of the input calls are passed on unchanged, because a false lets the caller
    // try another path.
    bool sendGameStreamMouseAbsolute(double x, double y) override { return manager_.sendGameStreamMouseAbsolute(x, y); }
    bool sendGameStreamMouseButton(int button, bool pressed) override {
        return manager_.sendGameStreamMouseButton(button, pressed);
    }
    bool sendGameStreamMouseButtonAt(int button, bool pressed, QPointF normalized) override {
        return manager_.sendGameStreamMouseButtonAt(button, pressed, normalized.x(), normalized.y());
    }
    bool sendGameStreamMouseDelta(double dx, double dy) override { return manager_.sendGameStreamMouseDelta(dx, dy); }
    bool sendGameStreamMouseScroll(double dx, double dy) override { return manager_.sendGameStreamMouseScroll(dx, dy); }
    bool sendGameStreamRawKey(const QString& sessionId, bool pressed, int scanCode) override {
        return manager_.sendGameStreamRawKey(sessionId, pressed, scanCode);
    }
    bool sendGameStreamGamepadEvent(const GamepadEvent& event) override;
    void releaseGameStreamInput() override { manager_.releaseGameStreamInput(); }

private:
    // Not owned.
    ConnectionManagerNotifier& manager_;
};

}  // namespace lumaris::app
