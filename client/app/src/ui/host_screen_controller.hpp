#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "host/capture_viewers.hpp"
#include "host/hosting_control.hpp"

namespace lumaris::app {

// "1h 2m 5s", "1m 5s", "0s".
QString formatConnectedDuration(std::int64_t seconds);

// What the host screen shows.
struct HostScreenState {
    HostState host;
    QList<ViewerInfo> viewers;

    bool operator==(const HostScreenState&) const = default;
};

// The host screen's logic: entering starts host mode in local mode, the capture service's viewers
// are listed again every 2 s (a slow listing is never stacked), a viewer can be kicked, and "Stop
// Host" ends hosting and leaves. Leaving the page alone keeps hosting. Lives on the UI thread as
// long as the page; its parts must outlive it.
class HostScreenController final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kRefreshPeriod{2};

    struct Parts {
        // Host mode, when this build has one.
        HostingControl* hosting = nullptr;
        CaptureViewers& viewers;
        Clock& clock;
        // Closes the page.
        std::function<void()> leave;
    };

    explicit HostScreenController(Parts parts, QObject* parent = nullptr);
    ~HostScreenController() override;

    HostScreenState state() const;

    // After the page's first frame.
    void start();
    void disconnectViewer();
    void kickViewer(const QString& viewerId);
    void stopHost();

    QCoro::Task<> refreshViewers();
    QCoro::Task<> kick(QString viewerId);

Q_SIGNALS:
    void stateChanged(const lumaris::app::HostScreenState& state);

private:
    void scheduleRefresh();
    void publish();

    Parts parts_;
    QList<ViewerInfo> viewers_;
    bool refreshing_ = false;
    std::unique_ptr<ClockTimer> refreshTimer_;
};

}  // namespace lumaris::app
