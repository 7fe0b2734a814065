/*
 * Keeps the last good viewer list and sends a fresh snapshot through stateChanged when the hosting
 * state changes or a listing succeeds. Listings are started by a timer that rearms itself and at
 * the end of a kick, and both meet at the refreshing_ flag. The coroutines can resume after the
 * page is gone, so they check a QPointer before they touch a member.
 */
#include "ui/host_screen_controller.hpp"

#include <QPointer>

namespace lumaris::app {

// Minutes are shown below an hour count even when zero: 3605 s gives 3605 / 3600 = 1, (3605 %
// 3600) / 60 = 0 and 3605 % 60 = 5, so "1h 0m 5s".
QString formatConnectedDuration(std::int64_t seconds) {
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = (seconds % 3600) / 60;
    const QString rest = QString::number(seconds % 60) + u's';
    if (hours > 0) return QStringLiteral("%1h %2m ").arg(hours).arg(minutes) + rest;
    if (minutes > 0) return QString::number(minutes) + QStringLiteral("m ") + rest;
    return rest;
}

HostScreenController::HostScreenController(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts)) {
    if (parts_.hosting != nullptr)
        connect(parts_.hosting, &HostingControl::hostStateChanged, this, &HostScreenController::publish);
    scheduleRefresh();
}

HostScreenController::~HostScreenController() = default;

HostScreenState HostScreenController::state() const {
    return {
        .host = parts_.hosting != nullptr ? parts_.hosting->hostState() : HostState{},
        .viewers = viewers_,
    };
}

void HostScreenController::publish() {
    Q_EMIT stateChanged(state());
}

void HostScreenController::start() {
    // Host mode reports its own failures through its state.
    if (parts_.hosting != nullptr) parts_.hosting->startHosting(HostMode::Local);
}

void HostScreenController::scheduleRefresh() {
    refreshTimer_ = parts_.clock.startTimer(kRefreshPeriod, [this] {
        scheduleRefresh();
        refreshViewers();
    });
}

QCoro::Task<> HostScreenController::refreshViewers() {
    if (refreshing_) co_return;
    refreshing_ = true;
    const QPointer<HostScreenController> self(this);
    QList<ViewerInfo> listed;
    bool answered = false;
    try {
        listed = co_await parts_.viewers.listViewers();
        answered = true;
    } catch (...) {
        // The list stays as shown.
    }
    if (!self) co_return;
    // Cleared before the failure check, because a failed listing that left it set would block
    // every later one.
    refreshing_ = false;
    if (!answered) co_return;
    viewers_ = std::move(listed);
    publish();
}

void HostScreenController::kickViewer(const QString& viewerId) {
    kick(viewerId);
}

// Takes the id by value: the coroutine's frame keeps its own copy, while the reference given to
// kickViewer() may end at the first suspension.
QCoro::Task<> HostScreenController::kick(QString viewerId) {
    const QPointer<HostScreenController> self(this);
    co_await parts_.viewers.kickViewer(viewerId);
    if (self) co_await refreshViewers();
}

void HostScreenController::disconnectViewer() {
    if (parts_.hosting != nullptr) parts_.hosting->disconnectViewer();
}

void HostScreenController::stopHost() {
    if (parts_.hosting != nullptr) parts_.hosting->stopHosting();
    parts_.leave();
}

}  // namespace lumaris::app
