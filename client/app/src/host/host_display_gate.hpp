#pragma once

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/async_result.hpp"
#include "core/clock.hpp"
#include "host/host_power_controller.hpp"

namespace lumaris::app {

// Asleep, awake, or nothing when the display's state cannot be read.
using DisplaySleepReader = std::function<std::optional<bool>()>;

// Wakes the display before a capture starts for a new viewer: takes the remote-display activity
// assertion (which is what wakes it), watches a sleeping display for up to 4 s, remembers the
// result while viewers remain and releases the assertion once the last one has gone. Concurrent
// callers share one wake. UI thread; the parts must outlive it, and it must outlive its wakes.
class HostDisplayGate {
public:
    static constexpr std::chrono::milliseconds kWakePoll{100};
    static constexpr int kWakePolls = 40;
    static constexpr std::chrono::milliseconds kWakeSettle{350};

    // Whether the wake is still wanted: the caller's lifecycle is current, no stop is in progress
    // and a viewer remains.
    using StillWanted = std::function<bool()>;

    HostDisplayGate(Clock& clock, HostPowerController& power, DisplaySleepReader displayAsleep);

    // True when the display is ready for capture.
    QCoro::Task<bool> ensurePrepared(StillWanted stillWanted);
    // With no viewer left: forgets the preparation and releases the assertion.
    void clearIfIdle(bool anyViewer);
    bool isPrepared() const { return prepared_; }

private:
    using Preparation = AsyncResult<bool>;

    static QCoro::Task<> runPreparation(HostDisplayGate* gate, std::shared_ptr<Preparation> preparation,
                                        StillWanted stillWanted);
    QCoro::Task<bool> prepareForConnection(StillWanted stillWanted);

    Clock& clock_;
    HostPowerController& power_;
    const DisplaySleepReader displayAsleep_;
    std::shared_ptr<Preparation> preparation_;
    bool prepared_ = false;
    bool remoteDisplayActive_ = false;
};

}  // namespace lumaris::app
