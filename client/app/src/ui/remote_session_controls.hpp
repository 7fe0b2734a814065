#pragma once

#include <QCoroTask>
#include <QObject>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "core/async_result.hpp"
#include "core/gamestream_quality_change_request.hpp"
#include "core/host_control_command_result.hpp"
#include "core/host_display_mode.hpp"

namespace lumaris::app {

// What the remote toolbar and its dialogs see of the connection.
struct RemoteConnectionFacts {
    // The connection runs on the direct GameStream path.
    bool gameStream = false;
    // "<width>x<height>" of the GameStream video, when known.
    std::optional<QString> videoDimensionsLabel;
    std::optional<std::vector<HostDisplayMode>> gameStreamDisplayModes;
    std::optional<HostDisplayMode> gameStreamCurrentDisplay;
    // A reconnect to the host's newly chosen monitor runs.
    bool monitorReconnectInProgress = false;
    // The highest height the GameStream session takes without a new launch; none when it keeps
    // its launched size.
    std::optional<int> gameStreamResolutionCeiling;

    bool operator==(const RemoteConnectionFacts&) const = default;
};

// The connection manager's side of a remote session, as the toolbar uses it; the remote page
// binds it. Lives on the UI thread.
class RemoteConnectionControls : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual RemoteConnectionFacts facts() const = 0;
    // Nothing when no GameStream session takes input. Rates in kbit/s and fps; height 0 keeps the
    // launched height.
    virtual std::optional<GameStreamQualityChangeRequest> setGameStreamQuality(int bitrateKbps, int fps,
                                                                               int height) = 0;
    // False when no GameStream session took the request; the answer arrives in the facts.
    virtual bool requestHostDisplayModes() = 0;
    virtual bool setGameStreamHostDisplayResolution(int width, int height) = 0;
    virtual void holdGameStreamFallback() = 0;

Q_SIGNALS:
    void factsChanged();
};

// The WebRTC viewer session of the remote page, as the toolbar uses it; the remote page binds
// it. Lives on the UI thread.
class RemoteViewerControls : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // What the session last heard from the host.
    virtual std::optional<std::vector<HostDisplayMode>> cachedDisplayModes() const = 0;
    virtual std::optional<QSize> cachedCurrentDisplay() const = 0;
    virtual int monitorCount() const = 0;
    virtual int selectedMonitor() const = 0;

    // Answered by displayModesReceived.
    virtual void requestDisplayModes() = 0;
    virtual void setHostDisplayResolution(int width, int height) = 0;
    virtual void setAdaptiveQuality(bool enabled) = 0;
    // True once the host confirmed; false at once while the session cannot do work.
    virtual QCoro::Task<bool> sendQualitySettings(int bitrateKbps, int fps, int height, std::optional<int> width) = 0;
    // Answered by monitorInfoReceived.
    virtual void requestMonitorInfo() = 0;
    virtual void selectMonitor(int index) = 0;
    virtual QCoro::Task<HostControlCommandResult> sendCtrlAltDel() = 0;
    virtual QCoro::Task<HostControlCommandResult> sendRestart() = 0;

Q_SIGNALS:
    void displayModesReceived(const std::vector<lumaris::app::HostDisplayMode>& modes,
                              const std::optional<QSize>& currentDisplay);
    void monitorInfoReceived(int count, int selectedIndex);
};

}  // namespace lumaris::app
