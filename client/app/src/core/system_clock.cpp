/*
 * Provides wall time, monotonic time and single-shot Qt timers. The caller owns each timer, and
 * destroying it before it fires cancels the callback.
 */
#include <QTimer>

#include "core/clock.hpp"

namespace lumaris::app {
namespace {

class QtClockTimer final : public ClockTimer {
public:
    QtClockTimer(std::chrono::milliseconds delay, std::function<void()> callback) : callback_(std::move(callback)) {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        // timer_ is both sender and context, so the connection ends with it and the captured
        // pointer is not used afterwards.
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            // The callback may destroy this timer; keep it alive on the stack while it runs.
            const auto callback = std::move(callback_);
            callback();
        });
        timer_.start(delay);
    }

private:
    QTimer timer_;
    std::function<void()> callback_;
};

}  // namespace

QDateTime SystemClock::now() const {
    return QDateTime::currentDateTime();
}

// Monotonic, so intervals measured with it are unaffected when the system date is changed.
std::chrono::steady_clock::time_point SystemClock::steadyNow() const {
    return std::chrono::steady_clock::now();
}

std::unique_ptr<ClockTimer> SystemClock::startTimer(std::chrono::milliseconds delay, std::function<void()> callback) {
    return std::make_unique<QtClockTimer>(delay, std::move(callback));
}

}  // namespace lumaris::app
