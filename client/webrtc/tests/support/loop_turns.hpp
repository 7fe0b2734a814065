#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace lumaris::webrtc::testing {

// Counts the turns of the thread's event loop with a zero-interval timer, and keeps the longest
// pause between two turns since the last restart: how late the loop is while a peer floods it.
// It also keeps the longest pause less the time the thread waited meanwhile for a core, runnable
// but not run (the run-queue wait of /proc/thread-self/schedstat): what the loop's own work and
// waits held it for, which a machine busy with other processes does not lengthen.
class LoopTurns {
public:
    LoopTurns() {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            ++turns_;
            const qint64 pause = sinceLast_.restart();
            longestMs_ = std::max(longestMs_, pause);
            // Read often enough to date a pause's start within a few milliseconds, and no more.
            if (pause < kQueueSampleMs && sinceQueueSample_.elapsed() < kQueueSampleMs) return;
            sinceQueueSample_.restart();
            const qint64 queued = runQueueWaitMs();
            if (queued >= 0 && queuedMs_ >= 0) {
                longestHeldMs_ = std::max(longestHeldMs_, pause - std::min(pause, queued - queuedMs_));
            } else {
                longestHeldMs_ = std::max(longestHeldMs_, pause);
            }
            queuedMs_ = queued;
        });
        timer_.start();
        restart();
    }

    // From now on: the test itself held the loop until here.
    void restart() {
        turns_ = 0;
        longestMs_ = 0;
        longestHeldMs_ = 0;
        sinceLast_.start();
        sinceQueueSample_.start();
        queuedMs_ = runQueueWaitMs();
    }
    int turns() const { return turns_; }
    qint64 longestPauseMs() const { return longestMs_; }
    qint64 longestHeldMs() const { return longestHeldMs_; }

private:
    static constexpr qint64 kQueueSampleMs = 2;

    // How long this thread has waited for a core since it began, or -1 when the system does not say.
    static qint64 runQueueWaitMs() {
        FILE* stats = std::fopen("/proc/thread-self/schedstat", "r");
        if (stats == nullptr) return -1;
        unsigned long long running = 0;
        unsigned long long waiting = 0;
        const bool read = std::fscanf(stats, "%llu %llu", &running, &waiting) == 2;
        std::fclose(stats);
        return read ? static_cast<qint64>(waiting / 1'000'000) : -1;
    }

    QTimer timer_;
    QElapsedTimer sinceLast_;
    QElapsedTimer sinceQueueSample_;
    int turns_ = 0;
    qint64 longestMs_ = 0;
    qint64 longestHeldMs_ = 0;
    qint64 queuedMs_ = -1;
};

}  // namespace lumaris::webrtc::testing
