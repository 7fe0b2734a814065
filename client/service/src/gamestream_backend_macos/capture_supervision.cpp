/*
 * Watches the status of a lease's native capture and restarts it in place when it fails. Between
 * failures the loop holds just a weak pointer, so it does not keep the lease alive. Two counters
 * bound the effort: one for failures soon after a successful restart, one for restarts that fail
 * themselves. The restart runs under the same two locks as the lease's own operations.
 */
#include <boost/asio/this_coro.hpp>

#include "gamestream_backend_macos/macos_capture_lease.hpp"
#include "native_log.hpp"

namespace lumaris::service::macos_backend {
namespace {

using namespace std::chrono_literals;

constexpr char kLogTarget[] = "lumaris_service::gamestream_backend_macos";
constexpr auto kQuickFailureWindow = 10s;
constexpr std::uint32_t kMaxQuickFailures = 4;
constexpr std::uint32_t kMaxRestartAttempts = 2;
constexpr auto kBackoffUnit = 250ms;

bool has_current_capture(LeaseInner& inner) {
    std::lock_guard lock(inner.current_mutex);
    return inner.current.has_value();
}

}  // namespace

boost::asio::awaitable<void> supervise_native_capture(std::weak_ptr<LeaseInner> lease,
                                                      WatchReceiver<NativeStatus> status) {
    std::uint32_t quick_failures = 0;
    std::uint32_t restart_attempts = 0;
    std::optional<AsyncTimers::TimePoint> last_restart;
    while (true) {
        const bool changed = co_await status.changed();
        if (!changed) co_return;
        std::shared_ptr<AsyncTimers> timers;
        {
            // The strong reference ends with this block, before the backoff sleep; the timers are
            // held separately so that the sleep can outlive the lease.
            const auto inner = lease.lock();
            if (!inner) co_return;
            timers = inner->backend->timers;
        }
        const auto failure = status.borrow();
        if (failure.state != LUMARIS_GS_CAPTURE_FAILED) continue;

        if (last_restart && timers->now() - *last_restart < kQuickFailureWindow) {
            // The fifth failure in a row within 10 s of the last successful restart ends
            // supervision; a later one resets the count.
            if (++quick_failures > kMaxQuickFailures) {
                log::error(kLogTarget,
                           "macOS GameStream capture keeps failing right after restarting ({}): {}; giving up so the "
                           "session can fall back",
                           failure.code, failure.message);
                co_return;
            }
        } else {
            quick_failures = 0;
        }
        log::warn(kLogTarget, "macOS GameStream capture failed mid-session ({}): {}; restarting in place", failure.code,
                  failure.message);
        if (quick_failures > 0) {
            // Doubles with each quick failure: 500 ms, 1 s, 2 s, then 4 s for the fourth. A first
            // failure restarts without a pause.
            const auto pause = kBackoffUnit * (1u << std::min(quick_failures, kMaxQuickFailures));
            co_await timers->sleep_until(timers->now() + pause);
        }

        const auto inner = lease.lock();
        if (!inner) co_return;
        // Taken in the same order as in the lease's methods, since the reverse order could
        // deadlock. stop_current and start_replacement rely on the caller holding both.
        const auto operation = co_await inner->operation_lock.lock();
        const auto start = co_await inner->backend->start_lock.lock();
        // While this waited for the locks, stop() may have removed the capture, or another
        // operation may have replaced the failed one.
        if (!has_current_capture(*inner)) co_return;
        if (status.borrow().state != LUMARIS_GS_CAPTURE_FAILED) continue;

        const auto demand = inner->current_demand();
        auto restarted = co_await stop_current(inner);
        if (restarted) restarted = co_await start_replacement(inner, demand);
        if (restarted) {
            restart_attempts = 0;
            last_restart = timers->now();
            log::info(kLogTarget, "macOS GameStream capture restarted in place after a native failure");
            continue;
        }
        ++restart_attempts;
        log::warn(kLogTarget, "macOS GameStream capture in-place restart failed (attempt {}): {}", restart_attempts,
                  restarted.error().message());
        // Two failed restarts are tolerated and the third gives up. It also gives up at once when
        // no handle is left, since no further status would arrive to wake the loop.
        if (restart_attempts <= kMaxRestartAttempts && has_current_capture(*inner)) continue;
        log::error(kLogTarget, "macOS GameStream capture is unrecoverable; the session will fall back to WebRTC");
        co_return;
    }
}

}  // namespace lumaris::service::macos_backend
