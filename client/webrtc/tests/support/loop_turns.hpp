#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

namespace lumaris::webrtc::testing {

// Counts the turns of the thread's event loop with a zero-interval timer, and keeps the longest
// pause between two turns since the last restart: how late the loop is while a peer floods it.
class LoopTurns {
public:
    LoopTurns() {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            ++turns_;
            longestMs_ = std::max(longestMs_, sinceLast_.restart());
        });
        timer_.start();
        restart();
    }

    // From now on: the test itself held the loop until here.
    void restart() {
        turns_ = 0;
        longestMs_ = 0;
        sinceLast_.start();
    }
    int turns() const { return turns_; }
    qint64 longestPauseMs() const { return longestMs_; }

private:
    QTimer timer_;
    QElapsedTimer sinceLast_;
    int turns_ = 0;
    qint64 longestMs_ = 0;
};

}  // namespace lumaris::webrtc::testing
