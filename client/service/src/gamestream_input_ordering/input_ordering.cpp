/*
 * Keeps input that arrives out of order from undoing newer input. A control message is first
 * turned into the stateful targets it touches, and each target is compared with the sequence last
 * recorded for it. prepare_ordered_packet only reads the tracker and returns either stale or a
 * message with its targets; commit_ordering later writes the sequence for those targets. Prepare
 * must therefore come before commit for each message.
 */
#include "gamestream_input_ordering/input_ordering.hpp"

#include <algorithm>
#include <functional>

#include "gamestream_control_messages/control_sequence.hpp"

namespace lumaris::service {

namespace {

using Target = GameStreamStatefulInputTarget;
using Input = GameStreamInputMessage;

constexpr std::uint8_t kLockKeyCount = 3;

// Key down and key up map to the same target, which is what lets a release outdate an earlier
// press. Button events likewise leave their pressed state out.
std::vector<Target> targets_of(const Input& input) {
    return std::visit(
        [](const auto& event) -> std::vector<Target> {
            using T = std::decay_t<decltype(event)>;
            if constexpr (std::is_same_v<T, Input::KeyDown> || std::is_same_v<T, Input::KeyUp>) {
                return {Target{Target::Key{event.key_code}}};
            } else if constexpr (std::is_same_v<T, Input::MouseButton> ||
                                 std::is_same_v<T, Input::PositionedMouseButton>) {
                return {Target{Target::MouseButton{event.button}}};
            } else if constexpr (std::is_same_v<T, Input::GamepadButton>) {
                return {Target{Target::GamepadButton{event.gamepad, event.button}}};
            } else if constexpr (std::is_same_v<T, Input::LockKeys>) {
                std::vector<Target> targets;
                for (std::uint8_t index = 0; index < kLockKeyCount; ++index) {
                    // Mask 0b101 gives the targets 0 and 2; bits above the third are ignored.
                    if ((event.mask & (1u << index)) != 0) targets.push_back(Target{Target::LockKey{index}});
                }
                return targets;
            } else {
                // Stateless events have no target, so they are neither compared nor recorded.
                return {};
            }
        },
        input.event);
}

}  // namespace

std::size_t GameStreamStatefulInputTargetHash::operator()(const GameStreamStatefulInputTarget& target) const {
    const std::uint32_t identity = std::visit(
        [](const auto& value) -> std::uint32_t {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Target::Key>) {
                return value.key_code;
            } else if constexpr (std::is_same_v<T, Target::MouseButton>) {
                return value.button;
            } else if constexpr (std::is_same_v<T, Target::LockKey>) {
                return value.index;
            } else {
                // Both parts are 8 bits wide, so they cannot overlap: gamepad 1 with button 2
                // gives 0x102.
                return (std::uint32_t{value.gamepad} << 8) | value.button;
            }
        },
        target.target);
    // The variant index goes in the upper half so that, say, key 1 and mouse button 1 produce
    // different hash inputs.
    return std::hash<std::uint64_t>{}((std::uint64_t{target.target.index()} << 32) | identity);
}

GameStreamInputFreshness GameStreamInputOrderingTracker::classify(std::uint32_t sequence,
                                                                  const GameStreamStatefulInputTarget& target) const {
    const auto found = last_accepted_.find(target);
    // A target not seen before is fresh whatever its sequence.
    if (found == last_accepted_.end() || control_sequence_is_newer(sequence, found->second)) {
        return GameStreamInputFreshness::Fresh;
    }
    return GameStreamInputFreshness::Stale;
}

// Overwrites without comparing, so recording a stale sequence would move the target backwards.
void GameStreamInputOrderingTracker::record(std::uint32_t sequence, const GameStreamStatefulInputTarget& target) {
    last_accepted_.insert_or_assign(target, sequence);
}

OrderedControlPacket prepare_ordered_packet(const GameStreamInputOrderingTracker& tracker,
                                            const GameStreamControlMessage& message) {
    const auto* input = std::get_if<GameStreamInputMessage>(&message.body);
    auto targets = input ? targets_of(*input) : std::vector<Target>{};
    const auto is_fresh = [&](const Target& target) {
        return tracker.classify(message.sequence, target) == GameStreamInputFreshness::Fresh;
    };

    const auto* lock_keys = input ? std::get_if<Input::LockKeys>(&input->event) : nullptr;
    // all_of holds for an empty list, so messages without targets, including those that are not
    // input, are applied unchanged. So is a lock-key message whose mask names none of the three
    // keys.
    if (lock_keys == nullptr || targets.empty()) {
        if (!std::ranges::all_of(targets, is_fresh)) return {OrderedControlPacket::Stale{}};
        return {OrderedControlPacket::Apply{message, std::move(targets)}};
    }

    // A lock-key message carries up to three keys: apply it for those it is still news for.
    std::erase_if(targets, [&](const Target& target) { return !is_fresh(target); });
    if (targets.empty()) return {OrderedControlPacket::Stale{}};
    // With mask 0b111, state 0b101 and key 0 stale, the fresh mask is 0b110 and the narrowed state
    // 0b100. Key 0 is left out of the mask, so its newer state is not touched.
    std::uint8_t fresh_mask = 0;
    for (const auto& target : targets) fresh_mask |= 1u << std::get<Target::LockKey>(target.target).index;
    GameStreamControlMessage narrowed = message;
    std::get<Input::LockKeys>(std::get<GameStreamInputMessage>(narrowed.body).event) =
        Input::LockKeys{.state = static_cast<std::uint8_t>(lock_keys->state & fresh_mask), .mask = fresh_mask};
    // The targets were filtered too, so a commit leaves the stale keys' records alone.
    return {OrderedControlPacket::Apply{std::move(narrowed), std::move(targets)}};
}

void commit_ordering(GameStreamInputOrderingTracker& tracker, std::uint32_t sequence,
                     const std::vector<GameStreamStatefulInputTarget>& targets) {
    for (const auto& target : targets) tracker.record(sequence, target);
}

}  // namespace lumaris::service
