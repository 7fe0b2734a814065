/*
 * Supervises one session with a lease, a timer and an expiry handler that belong together. The
 * observe methods compare the caller's session with the lease, and a change of stage installs a
 * new lease and starts the timer with that stage's limit. On expiry all three are cleared before
 * the handler is called with the expired lease.
 */
#include "core/webrtc_session_watchdog.hpp"

namespace lumaris::app {

std::string_view webRtcSessionWatchdogStageName(WebRtcSessionWatchdogStage stage) {
    switch (stage) {
        case WebRtcSessionWatchdogStage::Starting:
            return "starting";
        case WebRtcSessionWatchdogStage::AwaitingAnswer:
            return "awaitingAnswer";
        case WebRtcSessionWatchdogStage::AwaitingConnected:
            return "awaitingConnected";
        case WebRtcSessionWatchdogStage::ConnectedActivity:
            return "connectedActivity";
        case WebRtcSessionWatchdogStage::DisconnectedGrace:
            break;
    }
    return "disconnectedGrace";
}
namespace {

std::chrono::milliseconds limitOf(WebRtcSessionWatchdogStage stage) {
    switch (stage) {
        case WebRtcSessionWatchdogStage::Starting:
            return WebRtcSessionWatchdog::kStartingLimit;
        case WebRtcSessionWatchdogStage::AwaitingAnswer:
            return WebRtcSessionWatchdog::kAwaitingAnswerLimit;
        case WebRtcSessionWatchdogStage::AwaitingConnected:
            return WebRtcSessionWatchdog::kAwaitingConnectedLimit;
        case WebRtcSessionWatchdogStage::ConnectedActivity:
            return WebRtcSessionWatchdog::kConnectedActivityLimit;
        case WebRtcSessionWatchdogStage::DisconnectedGrace:
            return WebRtcSessionWatchdog::kDisconnectedGraceLimit;
    }
    return WebRtcSessionWatchdog::kStartingLimit;
}

}  // namespace

void WebRtcSessionWatchdog::armStarting(const WebRtcSessionIdentity& session, ExpiryHandler onExpiry) {
    cancel();
    onExpiry_ = std::move(onExpiry);
    arm(session, WebRtcSessionWatchdogStage::Starting);
}

void WebRtcSessionWatchdog::armAfterOffer(const WebRtcSessionIdentity& session, ExpiryHandler onExpiry) {
    cancel();
    onExpiry_ = std::move(onExpiry);
    arm(session, WebRtcSessionWatchdogStage::AwaitingAnswer);
}

bool WebRtcSessionWatchdog::observeAnswer(const WebRtcSessionIdentity& session) {
    if (!leaseMatches(session) || lease_->stage != WebRtcSessionWatchdogStage::AwaitingAnswer) return false;
    // The handler given to armAfterOffer stays in place and would now receive the new stage.
    arm(session, WebRtcSessionWatchdogStage::AwaitingConnected);
    return true;
}

bool WebRtcSessionWatchdog::observeConnected(const WebRtcSessionIdentity& session, ExpiryHandler onExpiry) {
    // Refused before the handler is replaced, so a call for another session cannot disturb the one
    // being watched.
    if (lease_ && !leaseMatches(session)) return false;
    onExpiry_ = std::move(onExpiry);
    arm(session, WebRtcSessionWatchdogStage::ConnectedActivity);
    return true;
}

bool WebRtcSessionWatchdog::observeActivity(const WebRtcSessionIdentity& session) {
    if (!leaseMatches(session) || lease_->stage != WebRtcSessionWatchdogStage::ConnectedActivity) return false;
    // Restarts the limit on the same lease: activity 15 s into the 20 s moves the expiry to 35 s.
    // Because the lease object does not change, the check in schedule() cannot tell the old
    // deadline from the new one; replacing timer_ is what stops it.
    schedule();
    return true;
}

bool WebRtcSessionWatchdog::observeDisconnected(const WebRtcSessionIdentity& session, ExpiryHandler onExpiry) {
    // A repeated report leaves the first deadline standing: disconnects at 0 s and 5 s still
    // expire at 12 s.
    if (lease_ && (!leaseMatches(session) || lease_->stage == WebRtcSessionWatchdogStage::DisconnectedGrace)) {
        return false;
    }
    cancel();
    onExpiry_ = std::move(onExpiry);
    arm(session, WebRtcSessionWatchdogStage::DisconnectedGrace);
    return true;
}

bool WebRtcSessionWatchdog::cancelExact(const WebRtcSessionIdentity& session) {
    if (!leaseMatches(session)) return false;
    cancel();
    return true;
}

void WebRtcSessionWatchdog::cancel() {
    timer_.reset();
    lease_.reset();
    onExpiry_ = nullptr;
}

// Returns a copy, which stays usable after the watchdog moves to another lease.
std::optional<WebRtcSessionLease> WebRtcSessionWatchdog::lease() const {
    if (!lease_) return std::nullopt;
    return *lease_;
}

bool WebRtcSessionWatchdog::leaseMatches(const WebRtcSessionIdentity& session) const {
    return lease_ && lease_->session == session;
}

void WebRtcSessionWatchdog::arm(const WebRtcSessionIdentity& session, WebRtcSessionWatchdogStage stage) {
    lease_ = std::make_shared<const WebRtcSessionLease>(WebRtcSessionLease{.session = session, .stage = stage});
    schedule();
}

void WebRtcSessionWatchdog::schedule() {
    // The callback holds its own reference to the lease, since cancel() drops the member before
    // the handler reads it.
    timer_ = clock_.startTimer(limitOf(lease_->stage), [this, armed = lease_] {
        // Compares pointers, not contents, so re-arming the same session in the same stage also
        // outdates an earlier deadline.
        if (lease_ != armed) return;
        // Moved out first, because cancel() empties onExpiry_.
        const ExpiryHandler onExpiry = std::move(onExpiry_);
        // Cleared before the handler runs, which may arm the watchdog again.
        cancel();
        if (onExpiry) onExpiry(*armed);
    });
}

}  // namespace lumaris::app
