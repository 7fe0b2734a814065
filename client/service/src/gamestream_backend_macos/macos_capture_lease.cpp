/*
 * Runs the life of a lease's native capture: starting, stopping, replacing, reconfiguring and
 * moving it to another display. Public operations take the lease's operation lock, then the
 * backend's start lock, and build on stop_current and start_replacement, which take neither.
 * Native callbacks reach the coroutines as states on the context's watch, and that watch outlives
 * each single capture. The current handle has its own mutex, released before a coroutine suspends.
 */
#include "gamestream_backend_macos/macos_capture_lease.hpp"

#include <fmt/format.h>

#include "native_log.hpp"

namespace lumaris::service::macos_backend {
namespace {

using namespace std::chrono_literals;

constexpr char kMacosCaptureLeaseLogTarget[] = "lumaris_service::gamestream_backend_macos";
constexpr auto kStartDeadline = 10s;
constexpr auto kStopSoftDeadline = 10s;
constexpr auto kStopHardDeadline = 30s;

GameStreamBackendError capture_failed(std::string text) {
    return GameStreamBackendError::capture_failed(std::move(text));
}

void mark_transition_timeout(LeaseInner& inner, std::int32_t kind) {
    std::lock_guard lock(inner.current_mutex);
    if (inner.current) lumaris_gs_capture_mark_transition_timeout(inner.current->get(), kind);
}

// The native capture of the lease, without holding the lock while it is used: lease operations
// and restarts are serialised by the lease's operation lock, so it stays while one runs.
LumarisGsCapture* current_capture(LeaseInner& inner) {
    std::lock_guard lock(inner.current_mutex);
    return inner.current ? inner.current->get() : nullptr;
}

std::optional<NativeCaptureHandle> take_current(LeaseInner& inner) {
    std::optional<NativeCaptureHandle> taken;
    std::lock_guard lock(inner.current_mutex);
    // Moving out of an optional leaves it engaged, so the reset is needed for others to see that
    // there is no capture. The caller destroys the handle outside the lock.
    if (inner.current) taken.emplace(std::move(*inner.current));
    inner.current.reset();
    return taken;
}

// A missing handle counts as ended, so a waiter cannot hang on a capture that is already gone.
bool native_capture_ended(LeaseInner& inner, const WatchReceiver<NativeStatus>& status) {
    {
        std::lock_guard lock(inner.current_mutex);
        if (!inner.current) return true;
    }
    return is_terminal(status.borrow().state);
}

}  // namespace

GameStreamCaptureDemand LeaseInner::current_demand() {
    std::lock_guard lock(demand_mutex);
    return demand;
}

void LeaseInner::set_demand(const GameStreamCaptureDemand& value) {
    {
        std::lock_guard lock(demand_mutex);
        demand = value;
    }
    // Keeps the registered frame size in step with the demand, as pointer positions are read
    // against it.
    registration.update_frame({value.width, value.height});
}

boost::asio::awaitable<GameStreamBackendResult<void>> await_running(std::shared_ptr<LeaseInner> inner) {
    auto status = inner->context->status.subscribe();
    const auto& timers = inner->backend->timers;
    const auto deadline = timers->now() + kStartDeadline;
    while (true) {
        // The state is read before waiting, so one that arrived before the subscription is not
        // missed.
        const auto current = status.borrow();
        if (current.state == LUMARIS_GS_CAPTURE_RUNNING) co_return GameStreamBackendResult<void>{};
        if (current.state == LUMARIS_GS_CAPTURE_FAILED) {
            co_return std::unexpected(
                capture_failed(fmt::format("native capture failed ({}): {}", current.code, current.message)));
        }
        if (current.state == LUMARIS_GS_CAPTURE_STOPPED) {
            co_return std::unexpected(capture_failed("native capture stopped while starting"));
        }
        const auto changed = co_await before_deadline(timers, deadline, status.changed());
        // An empty result means the deadline passed; a result holding false means the watch
        // closed.
        if (!changed) {
            mark_transition_timeout(*inner, LUMARIS_GS_CAPTURE_START_TIMED_OUT);
            co_return std::unexpected(capture_failed("timed out waiting for ScreenCaptureKit to start"));
        }
        if (!*changed) co_return std::unexpected(capture_failed("native capture state channel closed"));
    }
}

boost::asio::awaitable<GameStreamBackendResult<void>> stop_current(std::shared_ptr<LeaseInner> inner) {
    {
        // The block releases the mutex before the first co_await, because a coroutine may resume
        // on another thread and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(inner->current_mutex);
        if (!inner->current) co_return GameStreamBackendResult<void>{};
        if (const auto stopped = lumaris_gs_capture_stop(inner->current->get()); stopped != 0) {
            co_return std::unexpected(capture_status_error(stopped, "stop capture"));
        }
    }
    auto status = inner->context->status.subscribe();
    const auto& timers = inner->backend->timers;
    const auto started = timers->now();
    bool past_soft_deadline = false;
    while (!native_capture_ended(*inner, status)) {
        // Both deadlines count from the same start, so after the warning at 10 s there are 20 s
        // left, not 30.
        const auto deadline = started + (past_soft_deadline ? kStopHardDeadline : kStopSoftDeadline);
        const auto changed = co_await before_deadline(timers, deadline, status.changed());
        if (changed && *changed) continue;
        if (changed || past_soft_deadline) {
            // A last look, since the terminal state may have arrived just as the wait ended.
            if (native_capture_ended(*inner, status)) break;
            mark_transition_timeout(*inner, LUMARIS_GS_CAPTURE_STOP_TIMED_OUT);
            if (changed) co_return std::unexpected(capture_failed("native capture state channel closed"));
            co_return std::unexpected(capture_failed(fmt::format(
                "timed out after {} seconds waiting for ScreenCaptureKit to stop", kStopHardDeadline.count())));
        }
        log::warn(kMacosCaptureLeaseLogTarget,
                  "ScreenCaptureKit stop exceeded its soft deadline; waiting for the late terminal callback");
        past_soft_deadline = true;
    }
    // The handle leaves the lease before it is destroyed, so even when destroy fails the lease has
    // no capture afterwards.
    auto ended = take_current(*inner);
    if (!ended) co_return std::unexpected(capture_failed("capture handle disappeared"));
    // A handle that cannot be destroyed is shut down as it goes.
    co_return ended->destroy();
}

boost::asio::awaitable<GameStreamBackendResult<void>> start_replacement(std::shared_ptr<LeaseInner> inner,
                                                                        GameStreamCaptureDemand demand) {
    // A refusal here comes before the old handle is touched, so a capture still present stays as
    // it was.
    if (auto allowed = capture_health_allows_start(); !allowed) co_return allowed;
    // A capture still there goes first, so that its last reports do not reach the new one's watch.
    take_current(*inner).reset();
    // Clears the previous capture's terminal state from the shared watch; otherwise await_running
    // would read the old STOPPED or FAILED and report the new capture as failed.
    inner->context->status.send(NativeStatus{LUMARIS_GS_CAPTURE_IDLE, 0, "capture created"});
    auto started = NativeCaptureHandle::start(native_config(demand, inner->display_id.load()), inner->context);
    if (!started) co_return std::unexpected(std::move(started.error()));
    {
        // Stored before the wait so that request_idr and the timeout mark can reach a capture that
        // is still starting. If the wait fails, the handle stays until a later stop or replacement
        // takes it.
        std::lock_guard lock(inner->current_mutex);
        inner->current.emplace(std::move(*started));
    }
    co_return co_await await_running(inner);
}

MacOsCaptureLease::~MacOsCaptureLease() {
    // Ends the restart loop. The native capture itself goes with the last reference to the shared
    // state, which a running operation may still hold.
    supervision_.cancel();
}

GameStreamBackendResult<void> MacOsCaptureLease::request_idr(std::uint64_t epoch) {
    // Holding the mutex across the native call keeps take_current from removing the handle
    // meanwhile. The operation lock is not taken, so a keyframe can be requested during a long
    // operation.
    std::lock_guard lock(inner_->current_mutex);
    if (!inner_->current) return std::unexpected(capture_failed("capture is already stopped"));
    if (const auto requested = lumaris_gs_capture_request_idr(inner_->current->get(), epoch); requested != 0) {
        return std::unexpected(capture_status_error(requested, "request IDR"));
    }
    return {};
}

boost::asio::awaitable<GameStreamBackendResult<void>> MacOsCaptureLease::reconfigure(GameStreamCaptureDemand demand) {
    if (auto valid = validate_demand(demand); !valid) co_return valid;
    // The local copy keeps the shared state alive across suspensions even if the lease object is
    // destroyed.
    const auto inner = inner_;
    const auto operation = co_await inner->operation_lock.lock();
    const auto start = co_await inner->backend->start_lock.lock();
    auto* capture = current_capture(*inner);
    if (capture == nullptr) co_return std::unexpected(capture_failed("capture is already stopped"));
    const auto config = native_config(demand, inner->display_id.load());
    // The cheap path: a change from 60 to 30 fps can be applied to the running capture, whereas a
    // new size or codec answers CONFIGURATION_CHANGED and needs a replacement.
    const auto reconfigured = lumaris_gs_capture_reconfigure(capture, &config);
    if (reconfigured == 0) {
        inner->set_demand(demand);
        co_return GameStreamBackendResult<void>{};
    }
    if (reconfigured != LUMARIS_GS_CAPTURE_CONFIGURATION_CHANGED) {
        co_return std::unexpected(capture_status_error(reconfigured, "reconfigure capture"));
    }
    // Asked before stopping, so a closed gate leaves the running capture alone; start_replacement
    // asks again afterwards.
    if (auto allowed = capture_health_allows_start(); !allowed) co_return allowed;
    auto stopped = co_await stop_current(inner);
    if (!stopped) co_return stopped;
    auto replaced = co_await start_replacement(inner, demand);
    // Recorded on success only, so after a failure current_demand still gives the last accepted
    // demand.
    if (replaced) inner->set_demand(demand);
    co_return replaced;
}

boost::asio::awaitable<GameStreamBackendResult<bool>> MacOsCaptureLease::set_display(std::uint32_t display_id) {
    const auto inner = inner_;
    const auto operation = co_await inner->operation_lock.lock();
    const auto start = co_await inner->backend->start_lock.lock();
    if (current_capture(*inner) == nullptr) co_return std::unexpected(capture_failed("capture is already stopped"));
    const auto previous = inner->display_id.load();
    // False means nothing had to change; true is returned only after the new display's capture has
    // started running.
    if (previous == display_id) co_return false;
    if (auto allowed = capture_health_allows_start(); !allowed) co_return std::unexpected(std::move(allowed.error()));
    const auto demand = inner->current_demand();
    auto stopped = co_await stop_current(inner);
    if (!stopped) {
        // The capture stays on its display and is started again there; the switch did not happen.
        auto restarted = co_await start_replacement(inner, demand);
        if (!restarted) co_return std::unexpected(std::move(restarted.error()));
        co_return std::unexpected(std::move(stopped.error()));
    }

    // Must precede start_replacement, which reads the display from here; the registry follows so
    // that display_of gives the same answer.
    inner->display_id.store(display_id);
    inner->registration.update(display_id);
    auto switched = co_await start_replacement(inner, demand);
    if (switched) co_return true;
    // Both records go back before the second start, which then targets the previous display.
    inner->display_id.store(previous);
    inner->registration.update(previous);
    const auto restored = co_await start_replacement(inner, demand);
    if (!restored) {
        log::warn(kMacosCaptureLeaseLogTarget,
                  "could not restore display {} after a failed per-session switch to {}: {}", previous, display_id,
                  restored.error().message());
    }
    // The caller gets the error of the switch even when the old display was restored; a failed
    // restore is only logged.
    co_return std::unexpected(std::move(switched.error()));
}

boost::asio::awaitable<GameStreamBackendResult<void>> MacOsCaptureLease::stop() {
    const auto inner = inner_;
    const auto operation = co_await inner->operation_lock.lock();
    const auto start = co_await inner->backend->start_lock.lock();
    // Succeeds when no capture is left, so stopping twice is harmless. A supervisor that was
    // waiting for the locks then finds no capture and ends.
    co_return co_await stop_current(inner);
}

}  // namespace lumaris::service::macos_backend
