#pragma once

#include <cstdint>
#include <optional>

namespace lumaris::service {

// Which of the last 64 sequences a session has accepted: bit k of the window stands for
// `highest_sequence` - k (modulo 2^32).
struct ControlReplayState {
    std::optional<std::uint32_t> highest_sequence;
    std::uint64_t accepted_window = 0;
    friend bool operator==(const ControlReplayState&, const ControlReplayState&) = default;
};

struct ControlReplayDecision {
    ControlReplayState next;  // what committing the packet writes
    bool fresh = false;       // false for a duplicate of an accepted sequence
    bool first = false;       // the session had accepted nothing yet
};

// Nothing when the sequence lies more than 63 behind the highest accepted one: it can no
// longer be told apart from a replay.
std::optional<ControlReplayDecision> classify_control_replay(const ControlReplayState& state, std::uint32_t sequence);

}  // namespace lumaris::service
