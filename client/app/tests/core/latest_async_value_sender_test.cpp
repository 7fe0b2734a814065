/*
 * Drives a sender that hands on one value at a time through a channel whose sends stay open until
 * the test completes or fails them. Values added while a send is open replace one another, so only
 * the newest follows when it ends. The tests settle the sends by hand to see that order, the
 * report of a failed send, and what still goes out after the sender is disposed or destroyed.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "core/latest_async_value_sender.hpp"
#include "pending_operation.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using testing::PendingOperation;

// Each send of a value waits for the test to settle it.
class RecordingChannel {
public:
    // sends_[value] creates the operation on first use and later hands back the same one, which is
    // how sendOf reaches the send that is waiting. The lambda keeps a bare pointer to the channel,
    // so the channel must outlive its calls.
    LatestAsyncValueSender<int>::Send send() {
        return [this](int value) {
            sent_.push_back(value);
            return sends_[value].operation()();
        };
    }
    PendingOperation& sendOf(int value) { return sends_[value]; }
    const std::vector<int>& sent() const { return sent_; }

private:
    std::vector<int> sent_;
    std::map<int, PendingOperation> sends_;
};

class LatestAsyncValueSenderTest : public ::testing::Test {
protected:
    // Declared before sender_, whose initializer calls send() on it; the sender is also destroyed
    // first.
    RecordingChannel channel_;
    QStringList errors_;
    LatestAsyncValueSender<int> sender_{channel_.send(),
                                        [this](std::exception_ptr error) { errors_.append(describeFailure(error)); }};
};

TEST_F(LatestAsyncValueSenderTest, UnderBackPressureOnlyTheNewestValueFollows) {
    sender_.add(1);
    sender_.add(2);
    sender_.add(3);
    sender_.add(4);
    EXPECT_EQ(channel_.sent(), std::vector<int>{1});

    // Ending send 1 releases the one waiting value: 4 has replaced 2 and 3, which are never sent.
    channel_.sendOf(1).complete();
    EXPECT_EQ(channel_.sent(), (std::vector<int>{1, 4}));
    channel_.sendOf(4).complete();

    sender_.add(5);
    EXPECT_EQ(channel_.sent(), (std::vector<int>{1, 4, 5})) << "an idle sender sends at once";
    channel_.sendOf(5).complete();
}

TEST_F(LatestAsyncValueSenderTest, AFailedSendIsReportedAndTheNextValueStillGoesOut) {
    sender_.add(1);
    sender_.add(2);
    channel_.sendOf(1).fail(QStringLiteral("channel closing"));
    EXPECT_EQ(errors_, QStringList{QStringLiteral("channel closing")});
    EXPECT_EQ(channel_.sent(), (std::vector<int>{1, 2}));
    channel_.sendOf(2).complete();

    // The lambda is no coroutine, so it throws during the call itself, before there is a task to
    // await.
    LatestAsyncValueSender<int> throwing([](int) -> QCoro::Task<> { throw std::runtime_error("no channel"); },
                                         [this](std::exception_ptr error) { errors_.append(describeFailure(error)); });
    throwing.add(7);
    throwing.add(8);
    // One error came from the channel above, and 7 and 8 add one each: the throw leaves no send
    // open that would hold 8 back.
    EXPECT_EQ(errors_.size(), 3) << "a send that throws at once counts as a failure of that value";
}

TEST_F(LatestAsyncValueSenderTest, NothingIsSentAfterDispose) {
    sender_.add(1);
    sender_.add(2);
    sender_.dispose();
    sender_.add(3);
    // Completing send 1 is the moment at which the waiting 2 would otherwise go out.
    channel_.sendOf(1).complete();
    EXPECT_EQ(channel_.sent(), std::vector<int>{1}) << "the pending value is dropped";
}

TEST(LatestAsyncValueSender, ASendInFlightOutlivesTheSender) {
    PendingOperation send;
    std::vector<int> sent;
    auto sender = std::make_unique<LatestAsyncValueSender<int>>(
        [&](int value) {
            sent.push_back(value);
            return send.operation()();
        },
        nullptr);
    sender->add(1);
    sender->add(2);
    // Send 1 is still open and 2 is waiting here, so complete() resumes a send whose sender is
    // gone; send and sent live on the test's stack and outlast both.
    sender.reset();
    send.complete();
    EXPECT_EQ(sent, std::vector<int>{1});
}

}  // namespace
}  // namespace lumaris::app
