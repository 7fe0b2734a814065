#include "receive_queue.hpp"

#include <gtest/gtest.h>

namespace lumaris::webrtc {
namespace {

constexpr std::size_t kCost = ReceiveQueue::kMessageCost;

void run(const std::vector<ReceiveQueue::Delivery>& batch) {
    for (const auto& deliver : batch) deliver();
}

TEST(ReceiveQueueTest, HandsDeliveriesOutInArrivalOrderAcrossChannelsAFewAtATimeWithOneDrainPending) {
    ReceiveQueue queue(1 << 20);
    const auto first = queue.addChannel();
    const auto second = queue.addChannel();
    std::vector<int> delivered;
    std::vector<bool> drains;
    for (int index = 0; index < 6; ++index) {
        const auto deliver = [&delivered, index] { delivered.push_back(index); };
        const auto added =
            index == 2 ? queue.addEvent(deliver) : queue.addMessage(index % 2 == 0 ? first : second, deliver, 100);
        drains.push_back(added.startDrain);
    }
    EXPECT_EQ(drains, (std::vector<bool>{true, false, false, false, false, false}));
    EXPECT_EQ(queue.queuedBytes(first), 2 * (100 + kCost)) << "events cost nothing";
    EXPECT_EQ(queue.queuedBytes(second), 3 * (100 + kCost));

    bool more = false;
    run(queue.take(4, more));
    EXPECT_TRUE(more);
    EXPECT_FALSE(queue
                     .addMessage(
                         first, [&delivered] { delivered.push_back(6); }, 1)
                     .startDrain)
        << "the next drain is still to come";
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
    ReceiveQueue queue(3 * (1000 + kCost));
    const auto flooding = queue.addChannel();
    const auto other = queue.addChannel();
    std::vector<std::string> delivered;
    const auto message = [&delivered](std::string name) { return [&delivered, name] { delivered.push_back(name); }; };
    for (int index = 0; index < 3; ++index) {
        EXPECT_FALSE(queue.addMessage(flooding, message("flood"), 1000).overflowed);
        EXPECT_FALSE(queue.addMessage(other, message("other " + std::to_string(index)), 500).overflowed);
    }
    EXPECT_FALSE(queue.addEvent(message("event")).overflowed);
    EXPECT_EQ(queue.queuedBytes(flooding), 3 * (1000 + kCost));

    EXPECT_TRUE(queue.addMessage(flooding, message("flood"), 1).overflowed);
    EXPECT_EQ(queue.queuedBytes(flooding), 0u) << "what the peer sent ahead is let go at once";
    EXPECT_EQ(queue.queuedBytes(other), 3 * (500 + kCost));
    EXPECT_FALSE(queue.addMessage(flooding, message("flood"), 1).overflowed) << "reported once";
    EXPECT_FALSE(queue.addEvent(message("closing")).overflowed);
    EXPECT_FALSE(queue.addMessage(other, message("other 3"), 1).overflowed);

    bool more = true;
    run(queue.take(100, more));
    EXPECT_FALSE(more);
    EXPECT_EQ(delivered, (std::vector<std::string>{"other 0", "other 1", "other 2", "event", "closing", "other 3"}));
}

TEST(ReceiveQueueTest, ClearingLetsGoOfEverythingAndAsksForAFreshDrain) {
    ReceiveQueue queue(1 << 20);
    const auto channel = queue.addChannel();
    EXPECT_TRUE(queue
                    .addMessage(
                        channel, [] {}, 10)
                    .startDrain);
    EXPECT_EQ(queue.clear().size(), 1u);
    EXPECT_EQ(queue.queuedBytes(channel), 0u);
    EXPECT_TRUE(queue.addEvent([] {}).startDrain);
}

}  // namespace
}  // namespace lumaris::webrtc
