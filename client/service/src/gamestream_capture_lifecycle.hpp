#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "gamestream_backend.hpp"
#include "gamestream_capture_publisher.hpp"

namespace lumaris::service {

// The recovery episode in progress: the keyframe that closes it must carry its epoch and
// have the size and codec of the demand it was opened under.
struct ActiveRecovery {
    std::uint64_t epoch = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    GsVideoCodec codec = GsVideoCodec::H264;
    bool idr_requested = false;  // the lease accepted the keyframe request

    friend bool operator==(const ActiveRecovery&, const ActiveRecovery&) = default;
};

struct RecoveryState {
    std::uint64_t next_epoch = 1;
    std::optional<ActiveRecovery> active;
};

// What the publisher saw of a keyframe that carried a recovery epoch.
struct RecoveredKeyframe {
    std::uint64_t epoch = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool is_h265 = false;
};

enum class RuntimePhase : std::uint8_t { Running = 0, Stopping = 1, Stopped = 2 };

// The state of one capture runtime shared with its tasks. The demand and the recovery state
// have short locks of their own, never held together and never across a wait.
class RuntimeLifecycle {
public:
    explicit RuntimeLifecycle(GameStreamCaptureDemand demand) : demand_(demand) {}

    GameStreamCaptureDemand demand() const;
    void set_demand(const GameStreamCaptureDemand& demand);

    // Numbers a keyframe request and passes it to the lease. Without `force`, a request the
    // lease already accepted is joined, and one it refused is repeated under the same epoch;
    // otherwise a new epoch opens.
    RecoveryRequestResult request_recovery(bool force, GameStreamCaptureLease& lease);
    // Closes the active recovery when the keyframe answers it.
    void complete_recovery(const RecoveredKeyframe& keyframe);
    // An episode is open whose keyframe request the lease has not accepted.
    bool recovery_awaits_request() const;
    RecoveryState recovery() const;

    RuntimePhase phase() const { return static_cast<RuntimePhase>(phase_.load()); }
    // Only the first caller moves the phase from running to stopping.
    bool begin_stopping();
    void mark_stopped() { phase_.store(static_cast<std::uint8_t>(RuntimePhase::Stopped)); }

private:
    mutable std::mutex demand_mutex_;
    GameStreamCaptureDemand demand_;
    mutable std::mutex recovery_mutex_;
    RecoveryState recovery_;
    std::atomic<std::uint8_t> phase_ = static_cast<std::uint8_t>(RuntimePhase::Running);
};

}  // namespace lumaris::service
