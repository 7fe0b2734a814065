/*
 * Decides when screen capture may start or stop, tracking one transition at a time by its token. A
 * start or stop takes the transition slot, and finishing, abandoning or definitively failing it
 * frees the slot again. A failure whose platform call may still complete leaves the token in the
 * slot as an orphan, which a later start or stop can replace once the back-off ends. Work queued
 * behind a transition is run after the mutex is released, by the thread whose call settled it.
 */
#include "capture_health_breaker.hpp"

#include <limits>

namespace lumaris::native::macos {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kFirstBackoffNs = 90ull * 1'000'000'000;
constexpr std::uint64_t kLaterBackoffNs = 300ull * 1'000'000'000;
constexpr std::uint64_t kNsPerMs = 1'000'000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > kMaxU64 - b ? kMaxU64 : a + b;
}

}  // namespace

// Declared before the lock in each operation that can end a transition, so that the waiters it
// frees run after the lock is released.
class CaptureHealthBreaker::WaiterRelease {
public:
    explicit WaiterRelease(CaptureHealthBreaker& breaker) : breaker_(breaker) {}
    ~WaiterRelease() { breaker_.release_settled_waiters(); }
    WaiterRelease(const WaiterRelease&) = delete;
    WaiterRelease& operator=(const WaiterRelease&) = delete;

private:
    CaptureHealthBreaker& breaker_;
};

// Needs the mutex held. Wraps from the largest value to 1, because 0 means no token throughout.
std::uint64_t CaptureHealthBreaker::issue_token() {
    generation_ = generation_ == kMaxU64 ? 1 : generation_ + 1;
    return generation_;
}

// Needs the mutex held. Two zero tokens also compare equal, so callers deal with an empty slot
// themselves.
bool CaptureHealthBreaker::orphan_can_be_taken_over(std::uint64_t now) const {
    return transition_token_ == orphaned_token_ && state_ == CaptureHealthState::Failed && !in_backoff(now);
}

std::uint64_t CaptureHealthBreaker::begin_start() {
    const auto now = clock_.now_ns();
    std::lock_guard lock(mutex_);
    const bool deferred_at_entry = stop_deferred_;
    if (transition_token_ != 0) {
        // Only an orphan can be replaced, and only after its back-off. With a failure at 100 s and
        // a deadline of 190 s, a start at 150 s gets 0 and one at 190 s may go on.
        if (transition_token_ != orphaned_token_ || state_ != CaptureHealthState::Failed) return 0;
        if ((stop_requested_ && stop_deferred_) || in_backoff(now)) return 0;
        transition_token_ = 0;
        stop_requested_ = false;
    }
    // A refused stop keeps starts out until a stop completes, and a running probe keeps out a
    // second one.
    if (deferred_at_entry || state_ == CaptureHealthState::Probing ||
        (state_ == CaptureHealthState::Failed && in_backoff(now))) {
        return 0;
    }
    const auto token = issue_token();
    transition_token_ = token;
    stop_requested_ = false;
    if (state_ == CaptureHealthState::Failed) {
        state_ = CaptureHealthState::Probing;
        probe_token_ = token;
    }
    return token;
}

std::uint64_t CaptureHealthBreaker::begin_stop(std::uint64_t token) {
    const auto now = clock_.now_ns();
    std::lock_guard lock(mutex_);
    if (token != 0 && token == transition_token_) {
        // A second stop of an orphan whose back-off is over: the first one never completed.
        if (stop_requested_ && orphan_can_be_taken_over(now)) stop_deferred_ = true;
        stop_requested_ = true;
        return token;
    }
    // The slot gets a fresh token, so a late finish from a replaced orphan no longer matches it
    // and cannot end this stop.
    if (transition_token_ == 0 || orphan_can_be_taken_over(now)) {
        transition_token_ = issue_token();
        stop_requested_ = true;
        return transition_token_;
    }
    // Remembers the refused stop: begin_start returns 0 until a stop transition finishes or fails.
    stop_deferred_ = true;
    return 0;
}

void CaptureHealthBreaker::finish_transition(std::uint64_t token) {
    // Zero must be ignored, as it would match an empty slot.
    if (token == 0) return;
    // The mutex is not recursive and the release takes it again, so this object has to outlive the
    // lock.
    const WaiterRelease release(*this);
    std::lock_guard lock(mutex_);
    if (token == transition_token_) {
        transition_token_ = 0;
        if (stop_requested_) stop_deferred_ = false;
        stop_requested_ = false;
    }
    // A probe must report its usable frame before finishing; afterwards its token is cleared and
    // the frame is ignored.
    if (state_ == CaptureHealthState::Probing && token == probe_token_) {
        state_ = CaptureHealthState::Failed;  // its deadline has passed: the next start probes again
        probe_token_ = 0;
    }
    if (token == orphaned_token_) orphaned_token_ = 0;
}

void CaptureHealthBreaker::abandon_start(std::uint64_t token) {
    if (token == 0) return;
    const WaiterRelease release(*this);
    std::lock_guard lock(mutex_);
    // Hands back only a plain start: one that is being stopped, is orphaned or has failed needs
    // its own ending.
    if (token != transition_token_ || stop_requested_ || token == orphaned_token_ ||
        state_ == CaptureHealthState::Failed) {
        return;
    }
    transition_token_ = 0;
    stop_requested_ = false;
    if (state_ == CaptureHealthState::Probing && token == probe_token_) {
        // Returns to Failed without counting a failure or setting a new deadline, so another probe
        // can start right away.
        state_ = CaptureHealthState::Failed;
        probe_token_ = 0;
    }
}

void CaptureHealthBreaker::report_failure(std::uint64_t token, std::uint32_t reason, bool still_pending) {
    if (reason < capture_failure::kStartTimedOut || reason > capture_failure::kVideoToolbox) return;
    const auto now = clock_.now_ns();
    const WaiterRelease release(*this);
    std::lock_guard lock(mutex_);
    // A late report from a token that has since been replaced is dropped.
    if (token != 0 && token != transition_token_ && token != probe_token_) return;

    // Each failure counts once, however often it is reported.
    const auto count_failure = [this](std::uint64_t identity) {
        if (identity == last_failure_id_) return false;
        last_failure_id_ = identity;
        if (consecutive_failures_ != std::numeric_limits<std::uint32_t>::max()) ++consecutive_failures_;
        return true;
    };
    if (token != 0) {
        // Called only to advance the generation that status() shows; the new token is not used.
        if (count_failure(token)) issue_token();
    } else {
        count_failure(issue_token());
    }
    // The first failure waits 90 s and later ones 300 s. A repeated report of one token is not
    // counted again but does renew the deadline.
    deadline_ns_ = saturating_add(now, consecutive_failures_ < 2 ? kFirstBackoffNs : kLaterBackoffNs);
    state_ = CaptureHealthState::Failed;
    reason_ = static_cast<std::int32_t>(reason);

    if (token == 0) {
        probe_token_ = 0;
        // A failure without a token cannot name the transition it belongs to, so whatever is in
        // flight becomes an orphan.
        if (transition_token_ != 0) orphaned_token_ = transition_token_;
        return;
    }
    if (token == probe_token_) probe_token_ = 0;
    if (token != transition_token_) return;
    if (stop_requested_) stop_deferred_ = false;
    if (still_pending) {
        orphaned_token_ = token;
        return;
    }
    transition_token_ = 0;
    stop_requested_ = false;
    if (orphaned_token_ == token) orphaned_token_ = 0;
}

// Only the current probe can close the breaker. Its transition stays in flight until
// finish_transition.
void CaptureHealthBreaker::report_usable_frame(std::uint64_t token) {
    if (token == 0) return;
    std::lock_guard lock(mutex_);
    if (state_ != CaptureHealthState::Probing || token != probe_token_) return;
    state_ = CaptureHealthState::Healthy;
    reason_ = 0;
    deadline_ns_ = 0;
    orphaned_token_ = 0;
    probe_token_ = 0;
    last_failure_id_ = 0;
    consecutive_failures_ = 0;
}

CaptureHealthStatus CaptureHealthBreaker::status() const {
    const auto now = clock_.now_ns();
    std::lock_guard lock(mutex_);
    std::uint64_t remaining_ms = 0;
    if (deadline_ns_ > now) {
        const auto left = deadline_ns_ - now;
        // Rounds up, so 1,500,000 ns reads as 2 ms and a running back-off does not show as 0.
        remaining_ms = left / kNsPerMs + (left % kNsPerMs != 0 ? 1 : 0);
    }
    return CaptureHealthStatus{
        state_,
        reason_,
        static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining_ms, std::numeric_limits<std::uint32_t>::max())),
        generation_,
        stop_deferred_ || transition_token_ != 0,
        transition_token_ != 0 && transition_token_ == orphaned_token_,
    };
}

bool CaptureHealthBreaker::when_transitions_settle(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != CaptureHealthState::Healthy) return false;
        if (start_waits_for_transition()) {
            waiters_.push_back(std::move(work));
            return true;
        }
    }
    // Runs outside the lock, so the work may call begin_start itself.
    work();
    return true;
}

void CaptureHealthBreaker::release_settled_waiters() {
    std::vector<std::function<void()>> settled;
    {
        std::lock_guard lock(mutex_);
        // Waiters are also let go when the breaker leaves Healthy, so they must be ready for their
        // start to be refused.
        if (waiters_.empty() || (state_ == CaptureHealthState::Healthy && start_waits_for_transition())) return;
        // Taking the whole list under the lock runs each waiter once; work queued meanwhile goes
        // into a new list.
        settled.swap(waiters_);
    }
    for (auto& work : settled) work();
}

}  // namespace lumaris::native::macos
