/*
 * Prepares the display for capture and remembers that it is ready while viewers remain.
 * ensurePrepared either answers at once, joins the preparation under way or starts one;
 * runPreparation then drives prepareForConnection and hands its result to every waiter. The
 * caller's stillWanted test is repeated after each pause, because viewers may leave meanwhile.
 * clearIfIdle undoes both the remembered result and the assertion.
 */
#include "host/host_display_gate.hpp"

#include "core/async_event.hpp"
#include "core/task_start.hpp"
#include "host/host_service_log.hpp"

namespace lumaris::app {
namespace {

QCoro::Task<> displayGatePause(Clock& clock, std::chrono::milliseconds delay) {
    auto elapsed = std::make_shared<AsyncEvent>();
    const auto timer = clock.startTimer(delay, [elapsed] { elapsed->set(); });
    co_await elapsed->wait();
}

}  // namespace

HostDisplayGate::HostDisplayGate(Clock& clock, HostPowerController& power, DisplaySleepReader displayAsleep)
    : clock_(clock), power_(power), displayAsleep_(std::move(displayAsleep)) {}

QCoro::Task<bool> HostDisplayGate::ensurePrepared(StillWanted stillWanted) {
    if (prepared_) co_return true;
    // The local copy is needed because a preparation that finishes without suspending has already
    // reset preparation_ by the time the wait begins. A caller that joins shares the first
    // caller's stillWanted; its own is not used.
    auto preparation = preparation_;
    if (!preparation) {
        preparation = std::make_shared<Preparation>();
        preparation_ = preparation;
        runPreparation(this, preparation, std::move(stillWanted));
    }
    co_return co_await Preparation::wait(preparation);
}

QCoro::Task<> HostDisplayGate::runPreparation(HostDisplayGate* gate, std::shared_ptr<Preparation> preparation,
                                              StillWanted stillWanted) {
    bool ready = false;
    // A failure must not escape, since settle below would then be skipped and the waiters would
    // never resume.
    try {
        ready = co_await gate->prepareForConnection(stillWanted);
    } catch (...) {
        qCWarning(hostServiceLog).noquote()
            << QStringLiteral("Failed to prepare the host display: ") + describeFailure(std::current_exception());
    }
    // A wake that ends after every viewer left must not count for later viewers.
    if (ready && stillWanted()) gate->prepared_ = true;
    if (gate->preparation_ == preparation) gate->preparation_.reset();
    preparation->settle(ready);
}

QCoro::Task<bool> HostDisplayGate::prepareForConnection(StillWanted stillWanted) {
    // Read before the assertion is taken, which may itself wake the display; read afterwards, a
    // sleeping display could pass for an awake one and miss its settling time.
    const std::optional<bool> asleep = displayAsleep_();
    if (!power_.activateRemoteDisplay()) {
        qCWarning(hostServiceLog) << "macOS rejected the remote display wake/idle assertion";
        co_return false;
    }
    // Set before any early return, so that clearIfIdle releases the assertion even when the wake
    // is abandoned or fails.
    remoteDisplayActive_ = true;
    if (!stillWanted()) co_return false;
    // An unreadable state is treated like an awake display.
    if (asleep != true) co_return true;

    qCInfo(hostServiceLog) << "macOS display is asleep; waking it before capture starts";
    for (int poll = 0; poll < kWakePolls; ++poll) {
        co_await displayGatePause(clock_, kWakePoll);
        if (!stillWanted()) co_return false;
        const std::optional<bool> state = displayAsleep_();
        if (!state) {
            qCWarning(hostServiceLog) << "macOS display state became unavailable after the wake request; continuing "
                                         "so capture can report the authoritative result";
            co_return true;
        }
        if (*state) continue;
        // A display found awake at the third poll is reported ready after about 300 + 350 = 650
        // ms.
        co_await displayGatePause(clock_, kWakeSettle);
        if (!stillWanted()) co_return false;
        qCInfo(hostServiceLog) << "macOS display woke; continuing remote connection";
        co_return true;
    }
    qCWarning(hostServiceLog) << "macOS display remained asleep for 4000 ms; the lid may be closed or the machine "
                                 "may be in non-idle sleep";
    co_return false;
}

void HostDisplayGate::clearIfIdle(bool anyViewer) {
    if (anyViewer) return;
    prepared_ = false;
    if (!remoteDisplayActive_) return;
    remoteDisplayActive_ = false;
    power_.clearRemoteDisplay();
}

}  // namespace lumaris::app
