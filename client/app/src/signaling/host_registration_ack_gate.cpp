/*
 * Holds the current wait for a host registration's acknowledgement and its timer. begin replaces
 * both; the timer, reject or a refused acknowledgement fails the wait, while an accepted one is
 * returned unsettled for the caller to finish. A settled wait stays in `current_` until the next
 * begin, which is why hasPendingWait also asks whether it is settled.
 */
#include "signaling/host_registration_ack_gate.hpp"

namespace lumaris::app {

HostRegistrationAckGate::~HostRegistrationAckGate() {
    reject(SignalingError::state(QStringLiteral("Signaling service closed before host registration ACK")));
}

HostRegistrationAckWait HostRegistrationAckGate::begin() {
    const HostRegistrationAckWait previous =
        std::exchange(current_, std::make_shared<AsyncResult<HostRegistrationAck>>());
    const HostRegistrationAckWait wait = current_;
    // The callback holds a bare pointer: `current_`, or `previous` during a replacement, keeps the
    // outcome alive until its timer is replaced. `timer_` is declared after `current_`, so it is
    // also destroyed first.
    timer_ = clock_.startTimer(kAckLimit, [raw = wait.get()] {
        raw->settle(std::unexpected(
            SignalingError::timeout(QStringLiteral("Host registration acknowledgement timed out"), kAckLimit)));
    });
    // Settled last, when the new wait and timer are in place, so whatever reacts to it meets the
    // new attempt.
    if (previous) {
        previous->settle(std::unexpected(
            SignalingError::state(QStringLiteral("Host registration was superseded by a newer attempt"))));
    }
    return wait;
}

void HostRegistrationAckGate::reject(const SignalingError& error) {
    if (!current_) return;
    const HostRegistrationAckWait wait = current_;
    wait->settle(std::unexpected(error));
}

HostRegistrationAckWait HostRegistrationAckGate::acceptAfterPersistence(const std::optional<QString>& deviceId,
                                                                        const Persist& persist) {
    if (!hasPendingWait()) return nullptr;
    const HostRegistrationAckWait wait = current_;
    if (!deviceId || deviceId->isEmpty()) {
        wait->settle(
            std::unexpected(SignalingError::state(QStringLiteral("Host registration ACK omitted its persistent UID"))));
        return nullptr;
    }
    // Persisting comes before the wait is handed back; on failure the null result tells the caller
    // that there is nothing to complete.
    if (auto persisted = persist(*deviceId); !persisted) {
        wait->settle(std::unexpected(
            SignalingError::state(QStringLiteral("Failed to persist canonical host UID before registration commit: ") +
                                  persisted.error().message)));
        return nullptr;
    }
    // The timer is still running, so the wait can time out until the caller settles it.
    return wait;
}

}  // namespace lumaris::app
