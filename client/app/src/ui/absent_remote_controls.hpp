#pragma once

#include "ui/remote_session_controls.hpp"

namespace lumaris::app {

// The toolbar's controls while the remote page has no connection manager behind it: no
// GameStream session takes anything.
class AbsentConnectionControls final : public RemoteConnectionControls {
public:
    using RemoteConnectionControls::RemoteConnectionControls;

    RemoteConnectionFacts facts() const override { return {}; }
    std::optional<GameStreamQualityRequest> setGameStreamQuality(int, int, int) override { return std::nullopt; }
    bool requestHostDisplayModes() override { return false; }
    bool setGameStreamHostDisplayResolution(int, int) override { return false; }
    void holdGameStreamFallback() override {}
};

// The toolbar's controls while the remote page has no viewer session: nothing is known of the
// host and nothing is sent.
class AbsentViewerControls final : public RemoteViewerControls {
public:
    using RemoteViewerControls::RemoteViewerControls;

    std::optional<std::vector<HostDisplayMode>> cachedDisplayModes() const override { return std::nullopt; }
    std::optional<QSize> cachedCurrentDisplay() const override { return std::nullopt; }
    int monitorCount() const override { return 0; }
    int selectedMonitor() const override { return 0; }
    void requestDisplayModes() override {}
    void setHostDisplayResolution(int, int) override {}
    void setAdaptiveQuality(bool) override {}
    QCoro::Task<bool> sendQualitySettings(int, int, int, std::optional<int>) override { co_return false; }
    void requestMonitorInfo() override {}
    void selectMonitor(int) override {}
    QCoro::Task<HostControlCommandResult> sendCtrlAltDel() override { co_return HostControlCommandResult::Rejected; }
    QCoro::Task<HostControlCommandResult> sendRestart() override { co_return HostControlCommandResult::Rejected; }
};

}  // namespace lumaris::app
