/*
 * Checks which input requests are still news when packets arrive out of order.
 * prepare_ordered_packet compares a message with the tracker and gives either a stale result or
 * the message to apply with its targets; commit_ordering then records the sequence for those
 * targets. The helper apply runs both steps, and to_apply only the first, so a test can look at
 * the narrowed message before anything is recorded.
 */
#include "gamestream_input_ordering/input_ordering.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lumaris::service {
namespace {

using Input = GameStreamInputMessage;
using Message = GameStreamControlMessage;
using Target = GameStreamStatefulInputTarget;

Message at(std::uint32_t sequence, Input::Variant event) {
    return Message{.sequence = sequence, .body = Input{std::move(event)}};
}

// What preparing gives when the message is to be applied.
OrderedControlPacket::Apply to_apply(const GameStreamInputOrderingTracker& tracker, const Message& message) {
    auto ordered = prepare_ordered_packet(tracker, message);
    EXPECT_FALSE(ordered.stale());
    // Returns the message without targets, so the caller's checks go on; std::get would throw on a
    // stale outcome.
    if (ordered.stale()) return {message, {}};
    return std::get<OrderedControlPacket::Apply>(std::move(ordered.outcome));
}

// Prepares and, when fresh, commits as the control actor does; answers whether it was applied.
bool apply(GameStreamInputOrderingTracker& tracker, const Message& message) {
    const auto ordered = prepare_ordered_packet(tracker, message);
    if (ordered.stale()) return false;
    const auto& apply = std::get<OrderedControlPacket::Apply>(ordered.outcome);
    // Only the targets that were let through are recorded, so a stale message leaves the tracker
    // as it was.
    commit_ordering(tracker, message.sequence, apply.targets);
    return true;
}

TEST(InputOrdering, AnOvertakenReleaseIsNotApplied) {
    GameStreamInputOrderingTracker tracker;
    EXPECT_TRUE(apply(tracker, at(10, Input::KeyDown{4, 0})));
    EXPECT_FALSE(apply(tracker, at(9, Input::KeyUp{4, 0})));
    EXPECT_TRUE(apply(tracker, at(11, Input::KeyUp{4, 0})));
    EXPECT_FALSE(apply(tracker, at(11, Input::KeyDown{4, 0})));  // equal sequences are stale
}

TEST(InputOrdering, TargetsAreOrderedIndependently) {
    GameStreamInputOrderingTracker tracker;
    // The sequences fall from 10 to 0 across these calls, yet all pass, because each names a
    // different target. The number 4 alone does not identify one: key 4, mouse button 4 and button
    // 4 on gamepads 0 and 1 are kept apart.
    EXPECT_TRUE(apply(tracker, at(10, Input::KeyDown{4, 0})));
    EXPECT_TRUE(apply(tracker, at(3, Input::KeyDown{5, 0})));
    EXPECT_TRUE(apply(tracker, at(2, Input::MouseButton{4, true})));
    EXPECT_TRUE(apply(tracker, at(1, Input::GamepadButton{0, 4, true})));
    EXPECT_TRUE(apply(tracker, at(0, Input::GamepadButton{1, 4, true})));
    // A positioned press is the same button as a plain one.
    EXPECT_FALSE(apply(tracker, at(1, Input::PositionedMouseButton{4, false, 9, 9})));
    // Gamepad 0 recorded its button 4 at sequence 1, so 0 is behind it.
    EXPECT_FALSE(apply(tracker, at(0, Input::GamepadButton{0, 4, false})));
}

TEST(InputOrdering, SequencesWrapAround) {
    GameStreamInputOrderingTracker tracker;
    EXPECT_TRUE(apply(tracker, at(4294967295u, Input::KeyDown{4, 0})));
    // 0 is one step after 4294967295 and counts as newer. Going back the other way is 4294967295
    // steps ahead, far more than half the range, and so reads as older.
    EXPECT_TRUE(apply(tracker, at(0, Input::KeyUp{4, 0})));
    EXPECT_FALSE(apply(tracker, at(4294967295u, Input::KeyDown{4, 0})));
    // Half the sequence space ahead reads as behind.
    EXPECT_FALSE(apply(tracker, at(2147483648u, Input::KeyDown{4, 0})));
}

TEST(InputOrdering, StatelessInputIsNeverRefused) {
    GameStreamInputOrderingTracker tracker;
    EXPECT_TRUE(apply(tracker, at(100, Input::KeyDown{4, 0})));
    for (const Input::Variant& event :
         {Input::Variant{Input::MouseMove{1, 1}}, Input::Variant{Input::AbsoluteMouse{1, 1}},
          Input::Variant{Input::Scroll{1}}, Input::Variant{Input::TwoAxisScroll{1, 1}},
          Input::Variant{Input::Text{"a"}}, Input::Variant{Input::GamepadConnect{0}},
          Input::Variant{Input::GamepadDisconnect{0}}, Input::Variant{Input::GamepadAxis{0, 0, 0.5f}}}) {
        // No targets means nothing to compare or record, so sequence 1 passes although 100 was
        // applied before, and it passes for every event in the list.
        EXPECT_TRUE(to_apply(tracker, at(1, event)).targets.empty());
        EXPECT_TRUE(apply(tracker, at(1, event)));
    }
    EXPECT_FALSE(prepare_ordered_packet(tracker, Message{.sequence = 1, .body = Message::Heartbeat{}}).stale());
}

TEST(InputOrdering, LockKeysAreNarrowedToTheKeysStillNews) {
    GameStreamInputOrderingTracker tracker;
    // The first number holds the states and the second the mask of keys concerned, so this records
    // index 1 alone, at 20.
    EXPECT_TRUE(apply(tracker, at(20, Input::LockKeys{0b010, 0b010})));
    const auto apply_packet = to_apply(tracker, at(15, Input::LockKeys{0b111, 0b111}));
    // Index 1 is dropped because 15 is behind 20. Its bit is cleared from the state as well as the
    // mask, turning 0b111 into 0b101 in both.
    EXPECT_EQ(std::get<Input>(apply_packet.message.body).event, (Input::Variant{Input::LockKeys{0b101, 0b101}}));
    EXPECT_EQ(apply_packet.targets, (std::vector<Target>{Target{Target::LockKey{0}}, Target{Target::LockKey{2}}}));

    commit_ordering(tracker, 15, apply_packet.targets);
    // Both selected keys are at 15, so nothing is left at 14 and the whole message is stale.
    EXPECT_TRUE(prepare_ordered_packet(tracker, at(14, Input::LockKeys{0b101, 0b101})).stale());
    // Preparing changes nothing: index 1 is still recorded at 20, indexes 0 and 2 at 15.
    EXPECT_FALSE(prepare_ordered_packet(tracker, at(16, Input::LockKeys{0b111, 0b101})).stale());
}

TEST(InputOrdering, LockKeysWithoutMaskPassUnchanged) {
    GameStreamInputOrderingTracker tracker;
    EXPECT_TRUE(apply(tracker, at(20, Input::LockKeys{0b111, 0b111})));
    // A mask that is empty from the start is not stale, unlike one emptied by narrowing, and it
    // passes even at sequence 1 after 20.
    const auto apply_packet = to_apply(tracker, at(1, Input::LockKeys{0, 0}));
    EXPECT_EQ(std::get<Input>(apply_packet.message.body).event, (Input::Variant{Input::LockKeys{0, 0}}));
    EXPECT_TRUE(apply_packet.targets.empty());
}

}  // namespace
}  // namespace lumaris::service
