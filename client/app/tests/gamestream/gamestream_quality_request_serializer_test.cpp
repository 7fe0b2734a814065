/*
 * Checks that the serializer keeps one request on the wire at a time and that each caller's waiter
 * is settled whether the request is answered, replaced, cancelled or ends in an exception.
 * enqueue() only queues: the first dispatch comes in a later turn of the event loop, so the tests
 * pump it with waitUntil. Settling an answer resumes the waiting coroutine directly, which is why
 * results are checked right after settle() with no pumping between.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "await_task.hpp"
#include "gamestream/gamestream_quality_request_serializer.hpp"
#include "session_log_capture.hpp"

namespace lumaris::app {
namespace {

using testing::waitUntil;
using Waiter = GameStreamQualityRequestSerializer::Waiter;

GsQualityRequestIntent intent(int kbps) {
    return {.bitrateKbps = kbps, .fps = 60};
}

// A dispatcher whose requests stay on the wire until the test answers them; the test may also
// make it throw, before it sends or while the request is out.
class ScriptedDispatcher {
public:
    enum class Failure { None, AtOnce, WhileOut };

    // The returned function keeps a pointer to this object, so the tests declare the dispatcher
    // before the serializer, which is then destroyed first.
    GameStreamQualityRequestSerializer::Dispatcher dispatcher() {
        return [this](GsQualityRequestIntent sent) { return dispatch(sent); };
    }

    QCoro::Task<std::optional<GsQualityRequestResult>> dispatch(GsQualityRequestIntent sent) {
        // Recorded before a failure can be thrown, so a dispatch that fails at once still counts
        // in sentIntents, although it adds no entry to answers.
        sentIntents.push_back(sent);
        // Reading the failure also clears it, so only one dispatch fails and the request after it
        // goes through. The local copy keeps the choice across the co_await.
        const Failure failure = std::exchange(nextFailure, Failure::None);
        if (failure == Failure::AtOnce) throw std::runtime_error("no control socket");
        const auto answer = std::make_shared<AsyncResult<bool>>();
        answers.push_back(answer);
        const bool acknowledged = co_await AsyncResult<bool>::wait(answer);
        if (failure == Failure::WhileOut) throw std::runtime_error("reply handler failed");
        co_return GsQualityRequestResult{acknowledged, static_cast<std::uint32_t>(sentIntents.size()), std::nullopt,
                                         sent};
    }

    std::vector<GsQualityRequestIntent> sentIntents;
    std::vector<std::shared_ptr<AsyncResult<bool>>> answers;
    Failure nextFailure = Failure::None;
};

bool settled(const Waiter& waiter) {
    return waiter->isSettled();
}

TEST(GameStreamQualityRequestSerializerTest, ReplacedRequestsReceiveTheResultOfTheRequestSentInTheirPlace) {
    ScriptedDispatcher host;
    GameStreamQualityRequestSerializer serializer(host.dispatcher());
    const Waiter first = serializer.enqueue(intent(1000));
    const Waiter replacedInTheSameTurn = serializer.enqueue(intent(2000));
    ASSERT_TRUE(waitUntil([&] { return host.sentIntents.size() == 1; }));
    EXPECT_EQ(host.sentIntents.front(), intent(2000)) << "one request for the turn";

    // Both arrive while 2000 is on the wire, so they wait for the next pass, where 4000 replaces
    // 3000. The waiter of 3000 therefore receives a result whose intent is 4000.
    const Waiter queued = serializer.enqueue(intent(3000));
    const Waiter newest = serializer.enqueue(intent(4000));
    host.answers.front()->settle(true);
    ASSERT_TRUE(settled(first) && settled(replacedInTheSameTurn));
    EXPECT_EQ(first->value()->intent, intent(2000));
    EXPECT_EQ(*first->value(), *replacedInTheSameTurn->value());

    ASSERT_EQ(host.sentIntents.size(), 2u) << "the next pass follows at once";
    EXPECT_EQ(host.sentIntents.back(), intent(4000));
    host.answers.back()->settle(false);
    ASSERT_TRUE(settled(queued) && settled(newest));
    EXPECT_EQ(queued->value()->intent, intent(4000));
    EXPECT_FALSE(queued->value()->acknowledged);
    EXPECT_FALSE(serializer.isInFlight());
}

TEST(GameStreamQualityRequestSerializerTest, ADispatcherThatThrowsLeavesNoCallerWaiting) {
    for (const auto failure : {ScriptedDispatcher::Failure::AtOnce, ScriptedDispatcher::Failure::WhileOut}) {
        testing::SessionLogCapture log;
        ScriptedDispatcher host;
        GameStreamQualityRequestSerializer serializer(host.dispatcher());
        host.nextFailure = failure;
        const Waiter failing = serializer.enqueue(intent(1000));
        ASSERT_TRUE(waitUntil([&] { return !host.sentIntents.empty(); }));
        const Waiter waiting = serializer.enqueue(intent(2000));
        if (failure == ScriptedDispatcher::Failure::WhileOut) host.answers.front()->settle(true);

        ASSERT_TRUE(settled(failing));
        EXPECT_EQ(*failing->value(), GsQualityRequestResult::notSent());
        // A failure ends the pass instead of running on to the queued request, unlike a normal
        // answer. The waiting request goes out in a later turn, hence the waitUntil below.
        EXPECT_FALSE(serializer.isInFlight());
        EXPECT_EQ(log.lines().filter(QStringLiteral("WARN Quality request dispatch failed: ")).size(), 1)
            << log.lines().join(u'\n').toStdString();
        ASSERT_TRUE(waitUntil([&] { return host.sentIntents.size() == 2; })) << "the waiting request goes out";
        host.answers.back()->settle(true);
        ASSERT_TRUE(settled(waiting));
        EXPECT_TRUE(waiting->value()->acknowledged);
    }
}

TEST(GameStreamQualityRequestSerializerTest, CancellingEndsQueuedRequestsAtOnceAndTheOneOnTheWireWhenItEnds) {
    ScriptedDispatcher host;
    GameStreamQualityRequestSerializer serializer(host.dispatcher());
    const Waiter onTheWire = serializer.enqueue(intent(1000));
    ASSERT_TRUE(waitUntil([&] { return host.sentIntents.size() == 1; }));
    const Waiter queued = serializer.enqueue(intent(2000));
    // Cancelling cannot recall a request already sent, so its waiter stays open until the
    // dispatcher returns. Its result is then replaced by notSent(), even though the host
    // acknowledged it.
    serializer.cancel();
    ASSERT_TRUE(settled(queued));
    EXPECT_EQ(*queued->value(), GsQualityRequestResult::notSent());
    EXPECT_FALSE(settled(onTheWire));
    host.answers.front()->settle(true);
    ASSERT_TRUE(settled(onTheWire));
    EXPECT_EQ(*onTheWire->value(), GsQualityRequestResult::notSent()) << "acknowledged for a session that is gone";
    EXPECT_EQ(host.sentIntents.size(), 1u);

    const Waiter unsent = serializer.enqueue(intent(3000));
    serializer.cancel();
    EXPECT_TRUE(settled(unsent));
    // The pass for 3000 may already be scheduled when cancel() runs, so a few turns are pumped to
    // give it the chance to send before the count is checked.
    for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
    EXPECT_EQ(host.sentIntents.size(), 1u) << "a pass cancelled before it began sends nothing";
}

}  // namespace
}  // namespace lumaris::app
