#include "receive_queue.hpp"

#include <gtest/gtest.h>

namespace lumaris::webrtc {
namespace {

constexpr std::size_t kCost = ReceiveQueue::kMessageCost;

TEST(ReceiveQueueTest, HandsDeliveriesOutInOrderAFewAtATimeWithOneDrainPending) {
    ReceiveQueue queue(1 << 20);
    std::vector<int> delivered;
    std::vector<bool> drains;
    for (int index = 0; index < 5; ++index) {
        const auto added =
            index == 2 ? queue.addEvent([&delivered, index](DataChannel&) { delivered.push_back(index); })
                       : queue.addMessage([&delivered, index](DataChannel&) { delivered.push_back(index); }, 100);
        drains.push_back(added.startDrain);
    }
    EXPECT_EQ(drains, (std::vector<bool>{true, false, false, false, false}));
    EXPECT_EQ(queue.queuedBytes(), 4 * (100 + kCost)) << "events cost nothing";

    bool more = false;
    auto batch = queue.take(3, more);
    EXPECT_TRUE(more);
    EXPECT_EQ(batch.size(), 3u);
    EXPECT_FALSE(queue.addMessage([](DataChannel&) {}, 1).startDrain) << "the next drain is still to come";
    batch = queue.take(3, more);
    EXPECT_FALSE(more);
    EXPECT_EQ(batch.size(), 3u);
    EXPECT_EQ(queue.queuedBytes(), 0u);
    EXPECT_TRUE(queue.addMessage([](DataChannel&) {}, 1).startDrain) << "an idle queue asks for a drain again";
}

TEST(ReceiveQueueTest, TheMessagePastTheLimitEmptiesTheQueueAndRefusesMessagesButNotEvents) {
    ReceiveQueue queue(3 * (1000 + kCost));
    for (int index = 0; index < 3; ++index) EXPECT_FALSE(queue.addMessage([](DataChannel&) {}, 1000).overflowed);
    EXPECT_EQ(queue.queuedBytes(), 3 * (1000 + kCost));

    const auto past = queue.addMessage([](DataChannel&) {}, 1);
    EXPECT_TRUE(past.overflowed);
    EXPECT_EQ(queue.queuedBytes(), 0u) << "what the peer sent ahead is let go at once";
    EXPECT_FALSE(queue.addMessage([](DataChannel&) {}, 1).overflowed) << "reported once";

    EXPECT_FALSE(queue.addEvent([](DataChannel&) {}).overflowed);
    bool more = true;
    EXPECT_EQ(queue.take(100, more).size(), 1u) << "only the event is left to deliver";
    EXPECT_FALSE(more);
}

}  // namespace
}  // namespace lumaris::webrtc
