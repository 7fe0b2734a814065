/*
 * Tracks how many monitors the host has and which one is captured, starting from what the viewer
 * already knows and updating on each monitor report. A poll repeats the request until several
 * monitors are known or the tries run out. Choosing a monitor either updates the selection at once
 * or leaves that to the report that follows a reconnect.
 */
#include "ui/monitor_picker_controller.hpp"

#include "core/resolution_preset.hpp"

namespace lumaris::app {
namespace {

constexpr std::chrono::seconds kReconnectNotice(4);

}  // namespace

MonitorPickerController::MonitorPickerController(Parts parts, QObject* parent) : QObject(parent), parts_(parts) {}

MonitorPickerController::~MonitorPickerController() = default;

void MonitorPickerController::start() {
    monitorCount_ = parts_.viewer.monitorCount();
    selectedMonitor_ = parts_.viewer.selectedMonitor();
    connect(&parts_.viewer, &RemoteViewerControls::monitorInfoReceived, this, [this](int count, int selected) {
        monitorCount_ = count;
        selectedMonitor_ = selected;
        Q_EMIT changed();
    });
    Q_EMIT changed();
    parts_.viewer.requestMonitorInfo();
    schedulePoll();
}

void MonitorPickerController::schedulePoll() {
    pollTimer_ = parts_.clock.startTimer(kPollPeriod, [this] {
        // Ticks 1 to 5 ask again and the sixth only stops, 12 s after the start; a count above one
        // stops it at the next tick.
        ++pollTicks_;
        if (pollTicks_ > kLastPollTick || monitorCount_ > 1) {
            pollTimer_.reset();
            return;
        }
        parts_.viewer.requestMonitorInfo();
        schedulePoll();
    });
}

void MonitorPickerController::choose(int index) {
    // Read before selectMonitor(), so that the decision rests on the session as it was before the
    // switch.
    const RemoteConnectionFacts facts = parts_.connection.facts();
    // A Native stream takes the new monitor's size only through a reconnect, which reports the
    // new selection itself.
    const bool reconnects = parts_.settings.settings().streamResolution == kNativeResolution &&
                            index != selectedMonitor_ && (facts.gameStream || facts.monitorReconnectInProgress);
    parts_.connection.holdGameStreamFallback();
    parts_.viewer.selectMonitor(index);
    if (reconnects) {
        Q_EMIT noticeRequested(QStringLiteral("Reconnecting to apply the selected monitor’s Native resolution…"),
                               kReconnectNotice);
        return;
    }
    selectedMonitor_ = index;
    Q_EMIT changed();
}

}  // namespace lumaris::app
