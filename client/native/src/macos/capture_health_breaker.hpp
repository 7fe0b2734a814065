#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "monotonic_clock.hpp"

namespace lumaris::native::macos {

enum class CaptureHealthState : std::int32_t { Healthy = 0, Failed = 1, Probing = 2 };

// Why capture was found unhealthy; reports with any other value are ignored.
namespace capture_failure {
inline constexpr std::uint32_t kStartTimedOut = 1;
inline constexpr std::uint32_t kWindowServer = 2;
inline constexpr std::uint32_t kFirstFrameTimedOut = 3;
inline constexpr std::uint32_t kStopFailed = 4;
inline constexpr std::uint32_t kStoppedUnexpectedly = 5;
inline constexpr std::uint32_t kVideoToolbox = 6;
}  // namespace capture_failure

struct CaptureHealthStatus {
    CaptureHealthState state = CaptureHealthState::Healthy;
    std::int32_t reason = 0;
    std::uint32_t remaining_ms = 0;
    std::uint64_t generation = 0;
    bool transition_in_flight = false;
    bool orphaned_transition = false;
};

// The circuit breaker in front of screen-capture starts and stops. Each start or stop is a
// transition with a 64-bit token (never 0); failures open the breaker for a back-off (90 s, or
// 300 s from the second failure on); after it exactly one probe start is let through, and the
// probe's first usable frame closes the breaker. Any thread may call any operation; one mutex
// serialises them, none blocks or calls out while holding it, and the clock is read before it is
// taken.
class CaptureHealthBreaker {
public:
    // `generation` is where token numbering continues from (0 for a new process).
    explicit CaptureHealthBreaker(const platform::MonotonicClock& clock, std::uint64_t generation = 0)
        : clock_(clock), generation_(generation) {}

    // A start token, or 0 when the start is refused.
    std::uint64_t begin_start();
    // The token the stop runs under (the given one or a fresh one; 0 asks for a fresh one), or 0
    // when refused.
    std::uint64_t begin_stop(std::uint64_t token);
    void finish_transition(std::uint64_t token);
    // Hands back a start token that never reached a stream.
    void abandon_start(std::uint64_t token);
    // `still_pending`: the owner gave up waiting, but the platform operation may still complete.
    void report_failure(std::uint64_t token, std::uint32_t reason, bool still_pending);
    void report_usable_frame(std::uint64_t token);
    CaptureHealthStatus status() const;
    // Runs `work` once no other start or stop keeps a start out while capture is healthy (at
    // once when none does), so that a start refused only because another capture is still
    // finishing its transition can wait for it. False, running nothing, when the breaker itself
    // refuses starts.
    bool when_transitions_settle(std::function<void()> work);

private:
    class WaiterRelease;
    bool start_waits_for_transition() const { return transition_token_ != 0 || stop_deferred_; }
    void release_settled_waiters();

    std::uint64_t issue_token();
    bool in_backoff(std::uint64_t now) const { return now < deadline_ns_; }
    bool orphan_can_be_taken_over(std::uint64_t now) const;

    const platform::MonotonicClock& clock_;
    mutable std::mutex mutex_;
    CaptureHealthState state_ = CaptureHealthState::Healthy;
    std::int32_t reason_ = 0;
    std::uint64_t deadline_ns_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t transition_token_ = 0;
    std::uint64_t orphaned_token_ = 0;
    std::uint64_t probe_token_ = 0;
    std::uint64_t last_failure_id_ = 0;
    std::uint32_t consecutive_failures_ = 0;
    bool stop_requested_ = false;
    bool stop_deferred_ = false;
    std::vector<std::function<void()>> waiters_;
};

// The breaker of this process, shared by every capture user; it reads the platform's clock.
CaptureHealthBreaker& process_capture_health();

}  // namespace lumaris::native::macos

extern "C" void lumaris_macos_capture_health_abandon_start(std::uint64_t token);
