#pragma once

#include <QObject>

#include <chrono>
#include <memory>

#include "core/clock.hpp"
#include "core/settings_notifier.hpp"
#include "ui/remote_session_controls.hpp"

namespace lumaris::app {

// The host monitor picker's logic: it learns the host's monitors (asking again every 2 s, at most
// five times, until more than one is known) and switches the captured monitor. Lives on the UI
// thread; its parts must outlive it.
class MonitorPickerController final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kPollPeriod{2};
    static constexpr int kLastPollTick = 5;

    struct Parts {
        RemoteConnectionControls& connection;
        RemoteViewerControls& viewer;
        const SettingsNotifier& settings;
        Clock& clock;
    };

    explicit MonitorPickerController(Parts parts, QObject* parent = nullptr);
    ~MonitorPickerController() override;

    int monitorCount() const { return monitorCount_; }
    // Zero-based.
    int selectedMonitor() const { return selectedMonitor_; }

    // After the picker's first frame.
    void start();
    void choose(int index);

Q_SIGNALS:
    void changed();
    void noticeRequested(const QString& message, std::chrono::milliseconds duration);

private:
    void schedulePoll();

    Parts parts_;
    int monitorCount_ = 0;
    int selectedMonitor_ = 0;
    int pollTicks_ = 0;
    std::unique_ptr<ClockTimer> pollTimer_;
};

}  // namespace lumaris::app
