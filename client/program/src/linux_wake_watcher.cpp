/*
 * Feeds one notification center from two sources: the sleep signal that logind sends over D-Bus,
 * and a timer that compares the main display's state with the one last seen. Both post only on
 * waking.
 */
#include "linux_wake_watcher.hpp"

#include <QDBusConnection>

namespace lumaris::program {

LinuxWakeWatcher::LinuxWakeWatcher(std::shared_ptr<WakeNotificationCenter> center,
                                   std::shared_ptr<platform::DisplayList> displays)
    : center_(std::move(center)), displays_(std::move(displays)) {
    QDBusConnection::systemBus().connect(QStringLiteral("org.freedesktop.login1"),
                                         QStringLiteral("/org/freedesktop/login1"),
                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                         QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    // Seeded before the timer starts, so a display already asleep here still posts a wake later.
    displayAsleep_ = displays_->is_asleep(displays_->main_display());
    connect(&poll_, &QTimer::timeout, this, &LinuxWakeWatcher::pollDisplay);
    poll_.start(std::chrono::seconds(2));
}

void LinuxWakeWatcher::prepareForSleep(bool sleeping) {
    if (!sleeping) center_->post(WakeNotificationCenter::Kind::System);
}

void LinuxWakeWatcher::pollDisplay() {
    const bool asleep = displays_->is_asleep(displays_->main_display());
    // The exchange stores the new state and yields the old: asleep then awake posts once, awake
    // then awake posts nothing.
    if (std::exchange(displayAsleep_, asleep) && !asleep) center_->post(WakeNotificationCenter::Kind::Display);
}

}  // namespace lumaris::program
