#include "gamestream_control_auth/control_replay_window.hpp"

#include "gamestream_control_messages/control_sequence.hpp"

namespace lumaris::service {

namespace {
constexpr std::uint32_t kWindow = 64;
}  // namespace

std::optional<ControlReplayDecision> classify_control_replay(const ControlReplayState& state, std::uint32_t sequence) {
    if (!state.highest_sequence) {
        return ControlReplayDecision{.next = {sequence, 1}, .fresh = true, .first = true};
    }
    const std::uint32_t highest = *state.highest_sequence;
    if (control_sequence_is_newer(sequence, highest)) {
        const std::uint32_t ahead = sequence - highest;
        const std::uint64_t window = ahead >= kWindow ? 1 : (state.accepted_window << ahead) | 1;
        return ControlReplayDecision{.next = {sequence, window}, .fresh = true};
    }
    // Unsigned: a sequence exactly 2^31 behind reads as "newer" by neither rule and must
    // still be measured as far behind, not as a negative distance.
    const std::uint32_t behind = highest - sequence;
    if (behind >= kWindow) return std::nullopt;
    const std::uint64_t bit = std::uint64_t{1} << behind;
    if ((state.accepted_window & bit) != 0) return ControlReplayDecision{.next = state, .fresh = false};
    return ControlReplayDecision{.next = {highest, state.accepted_window | bit}, .fresh = true};
}

}  // namespace lumaris::service
