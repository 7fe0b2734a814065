// Measures how long the Qt main loop is held: a timer that should fire every 5 ms records how
// late each firing comes. The longest lateness is the longest time the loop could not answer a
// click, draw a frame or serve a socket. Lives on the thread whose loop it measures.
#pragma once

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace lumaris::bench {

class MainLoopStallMeter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kPeriod{5};

    MainLoopStallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(kPeriod);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { onTick(); });
    }

    void start() {
        longest_ = {};
        ticks_ = 0;
        last_ = Clock::now();
        timer_.start();
    }

    void stop() { timer_.stop(); }

    // The longest time beyond the timer's period between two firings since `start`.
    [[nodiscard]] std::chrono::milliseconds longestStall() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
    }

    [[nodiscard]] long ticks() const { return ticks_; }

private:
    void onTick() {
        const auto now = Clock::now();
        longest_ = std::max(longest_, now - last_ - kPeriod);
        last_ = now;
        ++ticks_;
    }

    QTimer timer_;
    Clock::time_point last_{};
    Clock::duration longest_{};
    long ticks_ = 0;
};

}  // namespace lumaris::bench
