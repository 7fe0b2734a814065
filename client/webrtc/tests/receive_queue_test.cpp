/*
 * Drives a ReceiveQueue from a single thread, with deliveries that append to a local list, so the
 * list shows what came out and in which order. Messages are added per channel and events without
 * one; the result tells whether the caller has to start a drain and whether a limit was passed. A
 * drain calls take, runs the batch and comes again while `more` is set. The tests cover that
 * cycle, the limits per channel and per connection, and the two ways of letting go of held
 * deliveries, refuse and clear.
 */
#include "receive_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lumaris::webrtc {
namespace {

// Added to the payload of each message when bytes are counted, so even a flood of tiny messages
// reaches a limit.
constexpr std::size_t kCost = ReceiveQueue::kMessageCost;
using Overflow = ReceiveQueue::Overflow;

// The connection's limit is 64 times the channel's, so the one or two channels of the tests that
// use this can reach their own limit but not the shared one.
ReceiveQueue::Limits channelLimit(std::size_t bytes) {
    return {.channelBytes = bytes, .connectionBytes = 64 * bytes};
}

// take hands the deliveries out without calling them; nothing reaches a test's list until they run
// here.
void run(const std::vector<ReceiveQueue::Delivery>& batch) {
    for (const auto& deliver : batch) deliver();
}

TEST(ReceiveQueueTest, HandsDeliveriesOutInArrivalOrderAcrossChannelsAFewAtATimeWithOneDrainPending) {
    ReceiveQueue queue(channelLimit(1 << 20));
    const auto first = queue.addChannel();
    const auto second = queue.addChannel();
    std::vector<int> delivered;
    std::vector<bool> drains;
    for (int index = 0; index < 6; ++index) {
        const auto deliver = [&delivered, index] { delivered.push_back(index); };
        // Index 2 is the event, 0 and 4 go to the first channel, and 1, 3 and 5 to the second.
        // That is why two messages are counted below for the first and three for the second.
        const auto added =
            index == 2 ? queue.addEvent(deliver) : queue.addMessage(index % 2 == 0 ? first : second, deliver, 100);
        drains.push_back(added.startDrain);
    }
    // The first addition to an idle queue asks for a drain; the later ones rely on that drain,
    // which has not run yet.
    EXPECT_EQ(drains, (std::vector<bool>{true, false, false, false, false, false}));
    EXPECT_EQ(queue.queuedBytes(first), 2 * (100 + kCost)) << "events cost nothing";
    EXPECT_EQ(queue.queuedBytes(second), 3 * (100 + kCost));

    bool more = false;
    // Four of the six deliveries leave and two stay, so `more` obliges the caller to drain again.
    // That drain counts as pending, and the message added next must not start another.
    run(queue.take(4, more));
    EXPECT_TRUE(more);
    EXPECT_FALSE(queue
                     .addMessage(
                         first, [&delivered] { delivered.push_back(6); }, 1)
                     .startDrain)
        << "the next drain is still to come";
    // Deliveries 4, 5 and 6 fit into a batch of four. The queue is empty after it and goes idle,
    // so the next addition has to ask for a drain.
    run(queue.take(4, more));
    EXPECT_FALSE(more);
    EXPECT_EQ(delivered, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(queue.queuedBytes(first), 0u);
    EXPECT_EQ(queue.queuedBytes(second), 0u);
    EXPECT_TRUE(queue
                    .addMessage(
                        second, [] {}, 1)
                    .startDrain)
        << "an idle queue asks for a drain again";
}

TEST(ReceiveQueueTest, TheMessagePastAChannelsLimitDropsThatChannelOnlyAndRefusesItsMessagesButNotEvents) {
    // Room for exactly three messages of 1000 bytes: the third fills the limit without passing it.
    ReceiveQueue queue(channelLimit(3 * (1000 + kCost)));
    const auto flooding = queue.addChannel();
    const auto other = queue.addChannel();
    std::vector<std::string> delivered;
    const auto message = [&delivered](std::string name) { return [&delivered, name] { delivered.push_back(name); }; };
    for (int index = 0; index < 3; ++index) {
        EXPECT_EQ(queue.addMessage(flooding, message("flood"), 1000).overflow, Overflow::None);
        EXPECT_EQ(queue.addMessage(other, message("other " + std::to_string(index)), 500).overflow, Overflow::None);
    }
    EXPECT_EQ(queue.addEvent(message("event")).overflow, Overflow::None);
    EXPECT_EQ(queue.queuedBytes(flooding), 3 * (1000 + kCost));

    // One byte of payload is enough here, since the channel is exactly full. The overflow drops
    // the three held messages together with the new one, hence a count of four.
    const ReceiveQueue::Added past = queue.addMessage(flooding, message("flood"), 1);
    EXPECT_EQ(past.overflow, Overflow::Channel);
    EXPECT_EQ(past.dropped, 4u) << "the three it held and this one";
    EXPECT_EQ(queue.queuedBytes(flooding), 0u) << "what the peer sent ahead is let go at once";
    EXPECT_EQ(queue.queuedBytes(other), 3 * (500 + kCost));
    // None does not mean accepted: the message is discarded without a second report, and no
    // "flood" shows up among the deliveries below.
    EXPECT_EQ(queue.addMessage(flooding, message("flood"), 1).overflow, Overflow::None) << "reported once";
    EXPECT_EQ(queue.addEvent(message("closing")).overflow, Overflow::None);
    EXPECT_EQ(queue.addMessage(other, message("other 3"), 1).overflow, Overflow::None);

    // Starts as true so that the check proves take wrote false.
    bool more = true;
    run(queue.take(100, more));
    EXPECT_FALSE(more);
    EXPECT_EQ(delivered, (std::vector<std::string>{"other 0", "other 1", "other 2", "event", "closing", "other 3"}));
}

// However many channels a peer opens, together they hold at most the connection's limit: each
// message past it drops its own channel (told once for the connection), and the channels already
// within it keep what they hold.
TEST(ReceiveQueueTest, ChannelsTogetherHoldAtMostTheConnectionsLimitHoweverManyThereAre) {
    constexpr std::size_t kUnit = 1000 + kCost;
    // Four units per channel are out of reach with two messages each, so any overflow here comes
    // from the connection's limit of ten units.
    ReceiveQueue queue({.channelBytes = 4 * kUnit, .connectionBytes = 10 * kUnit});
    std::vector<ReceiveQueue::ChannelId> channels(40);
    for (auto& channel : channels) channel = queue.addChannel();
    std::vector<std::size_t> delivered;
    std::vector<Overflow> outcomes;
    std::size_t mostHeld = 0;
    // Round one: channels 0 to 9 fill the ten units, channel 10 is dropped and reported, and 11 to
    // 39 are dropped without a report. Round two: channel 0 pushes past the limit and loses its
    // unit, leaving nine, so the second message of channel 1 fits. The same repeats for the pairs
    // up to 8 and 9.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t index = 0; index < channels.size(); ++index) {
            const auto deliver = [&delivered, index] { delivered.push_back(index); };
            outcomes.push_back(queue.addMessage(channels[index], deliver, 1000).overflow);
            mostHeld = std::max(mostHeld, queue.queuedBytes());
        }
    }
    EXPECT_LE(mostHeld, 10 * kUnit);
    EXPECT_EQ(std::ranges::count(outcomes, Overflow::Connection), 1);
    // Outcomes are stored in sending order, so entry 10 belongs to channel 10 in the first round.
    EXPECT_EQ(outcomes[10], Overflow::Connection) << "the first message that does not fit";
    EXPECT_EQ(std::ranges::count(outcomes, Overflow::Channel), 0);
    // The second round: a channel that pushes past the limit loses what it held, which makes room
    // for the next one.
    EXPECT_EQ(queue.queuedBytes(channels[0]), 0u);
    EXPECT_EQ(queue.queuedBytes(channels[1]), 2 * kUnit);
    EXPECT_EQ(queue.queuedBytes(channels[10]), 0u);
    // Channels 1, 3, 5, 7 and 9 hold two units each.
    EXPECT_EQ(queue.queuedBytes(), 10 * kUnit);

    bool more = false;
    run(queue.take(100, more));
    EXPECT_EQ(queue.queuedBytes(), 0u);
    // Channel 4 was dropped in the second round. Draining the queue frees the bytes but does not
    // readmit the channel, whereas a channel added afterwards is accepted.
    EXPECT_EQ(queue
                  .addMessage(
                      channels[4], [&delivered] { delivered.push_back(100); }, 1000)
                  .overflow,
              Overflow::None)
        << "a dropped channel is refused quietly";
    EXPECT_EQ(queue.queuedBytes(), 0u);
    const auto fresh = queue.addChannel();
    EXPECT_EQ(queue
                  .addMessage(
                      fresh, [&delivered] { delivered.push_back(200); }, 1000)
                  .overflow,
              Overflow::None);
    run(queue.take(100, more));
    EXPECT_EQ(delivered.back(), 200u);
    // 100 and 200 lie outside the channel indexes 0 to 39, so they cannot be mistaken for earlier
    // deliveries.
    EXPECT_EQ(std::ranges::count(delivered, 100u), 0);
}

TEST(ReceiveQueueTest, ARefusedChannelLetsGoOfWhatItHoldsAndTakesNothingMore) {
    ReceiveQueue queue(channelLimit(1 << 20));
    const auto closed = queue.addChannel();
    const auto open = queue.addChannel();
    std::vector<std::string> delivered;
    const auto message = [&delivered](std::string name) { return [&delivered, name] { delivered.push_back(name); }; };
    queue.addMessage(closed, message("closed 1"), 500);
    queue.addMessage(open, message("open 1"), 500);
    queue.addMessage(closed, message("closed 2"), 500);
    // Both messages of the closed channel go, although one of them was queued after "open 1". What
    // remains is a single message of 500 bytes.
    queue.refuse(closed);
    EXPECT_EQ(queue.queuedBytes(), 500 + kCost);
    // A refused channel reports no overflow, so the final list of deliveries is what proves that
    // "closed 3" was discarded.
    EXPECT_EQ(queue.addMessage(closed, message("closed 3"), 500).overflow, Overflow::None);
    queue.addMessage(open, message("open 2"), 500);
    bool more = false;
    run(queue.take(100, more));
    EXPECT_EQ(delivered, (std::vector<std::string>{"open 1", "open 2"}));
}

TEST(ReceiveQueueTest, ClearingLetsGoOfEverythingAndAsksForAFreshDrain) {
    ReceiveQueue queue(channelLimit(1 << 20));
    const auto channel = queue.addChannel();
    EXPECT_TRUE(queue
                    .addMessage(
                        channel, [] {}, 10)
                    .startDrain);
    // clear returns the deliveries it removes, here the one message, without running them.
    EXPECT_EQ(queue.clear().size(), 1u);
    EXPECT_EQ(queue.queuedBytes(channel), 0u);
    // The drain requested above never ran. clear must forget it too, or the queue would wait for a
    // drain that may not come and this event would stay undelivered.
    EXPECT_TRUE(queue.addEvent([] {}).startDrain);
}

}  // namespace
}  // namespace lumaris::webrtc
