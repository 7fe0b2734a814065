/*
 * Declares the two adapters behind the toolbar's controls, one for each transport. Both hold a
 * reference to a longer-lived object and keep no copy of its state, so getters reflect the source
 * at the time of the call. Requests return at once or as a task, while display modes and monitor
 * details arrive later through signals.
 */
#pragma once

#include "connection/connection_manager_notifier.hpp"
#include "session/remote_session_notifier.hpp"
#include "ui/remote_session_controls.hpp"

namespace lumaris::app {

// The toolbar's view of the connection manager. UI thread; the manager must outlive it.
class ManagerConnectionControls final : public RemoteConnectionControls {
public:
    explicit ManagerConnectionControls(ConnectionManagerNotifier& manager, QObject* parent = nullptr);

    RemoteConnectionFacts facts() const override;
    // Passes the manager's optional through without a mode check of its own, unlike the two
    // display requests below, so callers must handle nullopt.
    std::optional<GameStreamQualityChangeRequest> setGameStreamQuality(int bitrateKbps, int fps, int height) override {
        return manager_.setGameStreamQuality(bitrateKbps, fps, height);
    }
    // False when the manager is not in GameStream mode; the caller can then ask the viewer session
    // instead.
    bool requestHostDisplayModes() override;
    bool setGameStreamHostDisplayResolution(int width, int height) override;
    void holdGameStreamFallback() override { manager_.holdGameStreamFallback(); }

private:
    ConnectionManagerNotifier& manager_;
};

// The toolbar's view of one WebRTC viewer session: it takes the session's display-mode and
// monitor answers. UI thread; the notifier must outlive it.
class NotifierViewerControls final : public RemoteViewerControls {
public:
    explicit NotifierViewerControls(RemoteSessionNotifier& notifier, QObject* parent = nullptr);
    // Unregisters the listeners set by the constructor, which is why the notifier must still exist
    // at this point.
    ~NotifierViewerControls() override;

    std::optional<std::vector<HostDisplayMode>> cachedDisplayModes() const override;
    // Read separately from the cached modes, so either one may be present without the other.
    std::optional<QSize> cachedCurrentDisplay() const override { return notifier_.currentHostDisplaySize(); }
    int monitorCount() const override { return notifier_.monitorCount(); }
    int selectedMonitor() const override { return notifier_.selectedMonitorIndex(); }

    void requestDisplayModes() override { notifier_.requestDisplayModes(); }
    void setHostDisplayResolution(int width, int height) override { notifier_.setHostDisplayResolution(width, height); }
    // Only false has an effect; true is ignored.
    void setAdaptiveQuality(bool enabled) override;
    // The task comes straight from the notifier, and its bool is the notifier's answer.
    QCoro::Task<bool> sendQualitySettings(int bitrateKbps, int fps, int height, std::optional<int> width) override;
    void requestMonitorInfo() override { notifier_.requestMonitorInfo(); }
    void selectMonitor(int index) override { notifier_.selectMonitor(index); }
    QCoro::Task<HostControlCommandResult> sendCtrlAltDel() override { return notifier_.sendCtrlAltDel(); }
    QCoro::Task<HostControlCommandResult> sendRestart() override { return notifier_.sendRestart(); }

private:
    RemoteSessionNotifier& notifier_;
};

}  // namespace lumaris::app
