#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/async_event.hpp"
#include "core/async_quiescence_tracker.hpp"
#include "core/clock.hpp"
#include "host/host_serial_queue.hpp"

namespace lumaris::app {

struct HostWebRtcCleanupHooks {
    // A clean-up group outlived its limit: new captures stay blocked until it really ends.
    std::function<void()> stalled;
    // The stalled group ended after all.
    std::function<void()> stallEnded;
};

// Keeps host mode safe while the tear-down of a WebRTC viewer hangs: clean-ups run one at a time,
// every connection is closed and released once and within a bound, and a clean-up group that
// outlives its limit runs on detached while new captures wait for it. UI thread; the clock must
// outlive it.
class HostWebRtcCleanups {
public:
    static constexpr std::chrono::seconds kPeerCloseLimit{2};
    static constexpr std::chrono::seconds kGroupLimit{10};

    HostWebRtcCleanups(Clock& clock, HostWebRtcCleanupHooks hooks);
    HostWebRtcCleanups(const HostWebRtcCleanups&) = delete;
    HostWebRtcCleanups& operator=(const HostWebRtcCleanups&) = delete;

    // Runs `operation` after every clean-up that started before it; its exception reaches the caller.
    QCoro::Task<> runInTurn(HostSerialQueue::Operation operation) { return turns_.run(std::move(operation)); }
    bool busy() const { return turns_.busy(); }
    QCoro::Task<> waitUntilIdle() { return turns_.waitUntilIdle(); }

    // Closes `connection` (at most kPeerCloseLimit), then drops it through `release`; a second
    // call for the same connection joins the first. Failures are logged, never raised. `label`
    // names the connection in the log.
    QCoro::Task<> closeAndDispose(std::shared_ptr<void> connection, QString label, std::function<QCoro::Task<>()> close,
                                  std::function<void()> release);

    // Awaits a started clean-up `group` for at most kGroupLimit. Past the limit the group runs on
    // detached, `stalled()` holds until it ends, and `detached()` waits for it.
    QCoro::Task<> superviseGroup(QCoro::Task<> group);
    bool stalled() const { return stalled_; }
    bool blocksCapture() const { return stalled_ || busy(); }
    QCoro::Task<> detached() { return groups_.quiesce(); }

private:
    struct GroupState;
    static QCoro::Task<> followGroup(std::shared_ptr<GroupState> state, QCoro::Task<> group);
    static QCoro::Task<> runClose(Clock& clock, QString label, std::function<QCoro::Task<>()> close,
                                  std::function<void()> release, std::shared_ptr<AsyncEvent> done);

    Clock& clock_;
    HostWebRtcCleanupHooks hooks_;
    HostSerialQueue turns_;
    std::map<std::weak_ptr<void>, std::shared_ptr<AsyncEvent>, std::owner_less<>> closes_;
    AsyncQuiescenceTracker groups_;
    std::int64_t groupGeneration_ = 0;
    bool stalled_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumaris::app
