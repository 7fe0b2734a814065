#pragma once

#include <cstdint>
#include <unordered_map>
#include <variant>
#include <vector>

#include "gamestream_control_messages/control_message.hpp"

namespace lumaris::service {

// One held state on the host that input can change: a key, a mouse button, a lock key or a
// gamepad button. The new state an event brings is not part of the identity.
struct GameStreamStatefulInputTarget {
    struct Key {
        std::uint16_t key_code = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct MouseButton {
        std::uint8_t button = 0;
        friend bool operator==(const MouseButton&, const MouseButton&) = default;
    };
    // Bit 0, 1 or 2 of the lock-key mask.
    struct LockKey {
        std::uint8_t index = 0;
        friend bool operator==(const LockKey&, const LockKey&) = default;
    };
    struct GamepadButton {
        std::uint8_t gamepad = 0;
        std::uint8_t button = 0;
        friend bool operator==(const GamepadButton&, const GamepadButton&) = default;
    };

    std::variant<Key, MouseButton, LockKey, GamepadButton> target;
    friend bool operator==(const GameStreamStatefulInputTarget&, const GameStreamStatefulInputTarget&) = default;
};

struct GameStreamStatefulInputTargetHash {
    std::size_t operator()(const GameStreamStatefulInputTarget& target) const;
};

enum class GameStreamInputFreshness { Fresh, Stale };

// Per session: the sequence of the last accepted event for each stateful target, so that an
// event overtaken on the way (a key press arriving after its release) is not applied.
// Stateless input (motion, scrolling, text, gamepad connection and axes) is never ordered.
class GameStreamInputOrderingTracker {
public:
    GameStreamInputFreshness classify(std::uint32_t sequence, const GameStreamStatefulInputTarget& target) const;
    void record(std::uint32_t sequence, const GameStreamStatefulInputTarget& target);

private:
    std::unordered_map<GameStreamStatefulInputTarget, std::uint32_t, GameStreamStatefulInputTargetHash> last_accepted_;
};

// Either stale, or the message to apply (a lock-key message narrowed to its fresh keys) with
// the targets to record once it is committed.
struct OrderedControlPacket {
    struct Stale {};
    struct Apply {
        GameStreamControlMessage message;
        std::vector<GameStreamStatefulInputTarget> targets;
    };
    std::variant<Stale, Apply> outcome;

    bool stale() const { return std::holds_alternative<Stale>(outcome); }
};

// Leaves the tracker unchanged.
OrderedControlPacket prepare_ordered_packet(const GameStreamInputOrderingTracker& tracker,
                                            const GameStreamControlMessage& message);

// Records the sequence for every target. The actor prepares and commits one session's
// packets one at a time, so every target is still fresh here.
void commit_ordering(GameStreamInputOrderingTracker& tracker, std::uint32_t sequence,
                     const std::vector<GameStreamStatefulInputTarget>& targets);

}  // namespace lumaris::service
