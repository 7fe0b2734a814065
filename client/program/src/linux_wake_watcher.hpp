#pragma once

#include <QObject>
#include <QTimer>

#include <memory>

#include "display_list.hpp"
#include "wake_notifications.hpp"

namespace lumaris::program {

// Posts the session's wakes to a notification center on the main thread: a system wake when
// logind reports the end of a sleep (PrepareForSleep false on the system bus), a display wake
// when the main display, polled every two seconds, comes back from DPMS or the screen saver.
// Without a system bus only display wakes are seen.
class LinuxWakeWatcher final : public QObject {
    Q_OBJECT

public:
    LinuxWakeWatcher(std::shared_ptr<WakeNotificationCenter> center, std::shared_ptr<platform::DisplayList> displays);

private Q_SLOTS:
    void prepareForSleep(bool sleeping);

private:
    void pollDisplay();

    const std::shared_ptr<WakeNotificationCenter> center_;
    const std::shared_ptr<platform::DisplayList> displays_;
    QTimer poll_;
    bool displayAsleep_ = false;
};

}  // namespace lumaris::program
