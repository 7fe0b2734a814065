/*
 * Keeps the demand, the open keyframe recovery and the phase of one capture runtime.
 * `request_recovery` opens an episode under the current demand and asks the lease for its
 * keyframe; `complete_recovery` closes it when a keyframe with the same epoch, size and codec is
 * reported. The phase is an atomic apart from both locks.
 */
#include "gamestream_capture_lifecycle.hpp"

#include <limits>

namespace lumaris::service {

GameStreamCaptureDemand RuntimeLifecycle::demand() const {
    std::lock_guard lock(demand_mutex_);
    return demand_;
}

void RuntimeLifecycle::set_demand(const GameStreamCaptureDemand& demand) {
    std::lock_guard lock(demand_mutex_);
    demand_ = demand;
}

RecoveryRequestResult RuntimeLifecycle::request_recovery(bool force, GameStreamCaptureLease& lease) {
    const auto current = demand();
    std::lock_guard lock(recovery_mutex_);
    std::uint64_t epoch = 0;
    if (!force && recovery_.active && recovery_.active->idr_requested) {
        return RecoveryResult{.epoch = recovery_.active->epoch, .requested = false};
    }
    // If the lease refused epoch 1, a plain repeat sends 1 again, while a forced one sends 2.
    if (!force && recovery_.active) {
        epoch = recovery_.active->epoch;
    } else {
        if (recovery_.next_epoch == std::numeric_limits<std::uint64_t>::max()) {
            return std::unexpected(
                GameStreamCaptureRuntimeError::of(GameStreamCaptureRuntimeError::Kind::RecoveryEpochExhausted));
        }
        epoch = recovery_.next_epoch++;
    }
    recovery_.active =
        ActiveRecovery{.epoch = epoch, .width = current.width, .height = current.height, .codec = current.codec};
    // The lock spans this call, so a keyframe reported from another thread waits until
    // `idr_requested` is set instead of being ignored. The lease must not call back into the
    // recovery state from here: the mutex is not recursive.
    if (auto requested = lease.request_idr(epoch); !requested) {
        return std::unexpected(GameStreamCaptureRuntimeError::backend(std::move(requested.error())));
    }
    recovery_.active->idr_requested = true;
    return RecoveryResult{.epoch = epoch, .requested = true};
}

void RuntimeLifecycle::complete_recovery(const RecoveredKeyframe& keyframe) {
    std::lock_guard lock(recovery_mutex_);
    // A late keyframe of epoch 1 leaves an episode of epoch 2 open.
    const auto& active = recovery_.active;
    if (active && active->idr_requested && active->epoch == keyframe.epoch && active->width == keyframe.width &&
        active->height == keyframe.height && keyframe.is_h265 == (active->codec == GsVideoCodec::H265)) {
        recovery_.active.reset();
    }
}

bool RuntimeLifecycle::recovery_awaits_request() const {
    std::lock_guard lock(recovery_mutex_);
    return recovery_.active && !recovery_.active->idr_requested;
}

RecoveryState RuntimeLifecycle::recovery() const {
    std::lock_guard lock(recovery_mutex_);
    return recovery_;
}

bool RuntimeLifecycle::begin_stopping() {
    auto expected = static_cast<std::uint8_t>(RuntimePhase::Running);
    return phase_.compare_exchange_strong(expected, static_cast<std::uint8_t>(RuntimePhase::Stopping));
}

}  // namespace lumaris::service
