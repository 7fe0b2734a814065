/*
 * Exercises method calls between the two sides of one messenger: the kinds of answer, ordering,
 * threads, and replies that are missing or repeated. A typical test sets a handler on one side,
 * invokes from the other and stores the reply in an optional, which stays empty until the event
 * loop has carried the call over and the answer back. Results are therefore checked after
 * waitUntil has run that loop. Tests about warnings create a LogCapture before making the call,
 * since it records messages while it exists.
 */
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "engine/method_channel.hpp"
#include "engine_test_support.hpp"
#include "value_printer.hpp"

namespace lumaris::engine {
namespace {

using testing::awaitWithin;
using testing::drainEvents;
using testing::LogCapture;
using testing::waitUntil;

constexpr const char* kMethodChannelChannel = "lumaris_remote/test";

class MethodChannelTest : public ::testing::Test {
protected:
    // Answers as the method name says, as a program plugin would.
    void answerByMethodName() {
        host.setMethodCallHandler([](MethodCall call, MethodReply reply) {
            if (call.method == "echo") return reply.success(call.arguments);
            if (call.method == "fail") {
                return reply.error("invalid_argument", "setActive requires a boolean",
                                   ValueMap{{"got", call.arguments}});
            }
            reply.notImplemented();
        });
    }

    // On a timeout the optional comes back empty, which compares unequal to a MethodResult, so the
    // caller's EXPECT_EQ fails instead of reading a missing value.
    std::optional<MethodResult> invokeAndWait(const MethodChannel& channel, std::string method, Value arguments = {}) {
        std::optional<MethodResult> result;
        channel.invokeMethod(std::move(method), std::move(arguments),
                             [&result](MethodResult reply) { result = reply; });
        waitUntil([&result] { return result.has_value(); });
        return result;
    }

    EngineMessenger messenger;
    MethodChannel app{kMethodChannelChannel, messenger.appSide()};
    MethodChannel host{kMethodChannelChannel, messenger.hostSide()};
};

TEST_F(MethodChannelTest, EachKindOfAnswerReachesTheCaller) {
    answerByMethodName();
    struct Case {
        const char* method;
        Value arguments;
        MethodResult expected;
    };
    const ValueMap size{{"width", 1920}, {"height", 1080}};
    // The second row sends null and gets null back, which must equal a success() made without a
    // value.
    const std::vector<Case> cases = {
        {"echo", size, MethodResult::success(size)},
        {"echo", Value(), MethodResult::success()},
        {"fail", "yes",
         MethodResult::error({"invalid_argument", "setActive requires a boolean", ValueMap{{"got", "yes"}}})},
        {"unknown", Value(), MethodResult::notImplemented()},
    };
    for (const auto& [method, arguments, expected] : cases) {
        SCOPED_TRACE(method);
        // The same case runs through the callback form and then the coroutine form, which must
        // agree.
        EXPECT_EQ(invokeAndWait(app, method, arguments), expected);
        EXPECT_EQ(awaitWithin(app.invoke(method, arguments)), expected);
    }
}

TEST_F(MethodChannelTest, ACallNobodyHandlesIsNotImplemented) {
    EXPECT_EQ(invokeAndWait(app, "initialize"), MethodResult::notImplemented());
    answerByMethodName();
    EXPECT_EQ(invokeAndWait(app, "echo", 1), MethodResult::success(1));
    // An empty handler takes the earlier one away, so calls are answered as they were at the
    // start.
    host.setMethodCallHandler({});
    EXPECT_EQ(invokeAndWait(app, "echo", 1), MethodResult::notImplemented());
    EXPECT_EQ(invokeAndWait(MethodChannel("lumaris_remote/other", messenger.appSide()), "echo"),
              MethodResult::notImplemented());
}

TEST_F(MethodChannelTest, CallsAndRepliesTravelThroughTheEventLoop) {
    int handled = 0;
    bool repliedBeforeHandlerReturned = false;
    std::optional<MethodResult> result;
    host.setMethodCallHandler([&](MethodCall, MethodReply reply) {
        ++handled;
        reply.success("done");
        // Read straight after answering: if the reply ran inside success(), result would already
        // be set here.
        repliedBeforeHandlerReturned = result.has_value();
    });
    app.invokeMethod("work", {}, [&result](MethodResult reply) { result = reply; });
    EXPECT_EQ(handled, 0) << "the handler never runs inside invokeMethod";
    ASSERT_TRUE(waitUntil([&result] { return result.has_value(); }));
    EXPECT_EQ(handled, 1);
    EXPECT_FALSE(repliedBeforeHandlerReturned) << "the reply never runs inside the handler";
    EXPECT_EQ(*result, MethodResult::success("done"));
}

TEST_F(MethodChannelTest, CallsArriveAndAreAnsweredInOrder) {
    std::vector<std::int64_t> handled;
    host.setMethodCallHandler([&handled](MethodCall call, MethodReply reply) {
        handled.push_back(*call.arguments.asInt64());
        reply.success(call.arguments);
    });
    std::vector<std::int64_t> answered;
    std::vector<std::int64_t> expected;
    // All 50 calls are sent before the test runs the loop, so they wait together and a reordering
    // would show in the lists.
    for (int i = 0; i < 50; ++i) {
        expected.push_back(i);
        app.invokeMethod("submit", i,
                         [&answered](MethodResult reply) { answered.push_back(*reply.value().asInt64()); });
    }
    ASSERT_TRUE(waitUntil([&] { return answered.size() == expected.size(); }));
    EXPECT_EQ(handled, expected);
    EXPECT_EQ(answered, expected);
}

TEST_F(MethodChannelTest, WorkerThreadsCallAndAnswerButHandlersAndRepliesRunOnTheMainThread) {
    QThread* const mainThread = QThread::currentThread();
    std::vector<QThread*> handlerThreads;
    std::vector<std::thread> answering;
    host.setMethodCallHandler([&](MethodCall call, MethodReply reply) {
        // This vector and the one of threads are touched on the main thread, where handlers are
        // expected to run, so they have no lock.
        handlerThreads.push_back(QThread::currentThread());
        // A decoder answers later from its own queue.
        answering.emplace_back(
            [reply = std::move(reply), arguments = call.arguments]() mutable { reply.success(arguments); });
    });
    // Atomic, because a reply on the wrong thread would write these while the main thread polls
    // them.
    std::atomic<QThread*> replyThread = nullptr;
    std::atomic<bool> replied = false;
    std::thread caller([&] {
        app.invokeMethod("fromWorker", "payload", [&](MethodResult reply) {
            replyThread = QThread::currentThread();
            replied = reply == MethodResult::success("payload");
        });
    });
    // invokeMethod must not wait for the reply: the main thread is blocked in this join and can't
    // run the loop that would deliver it.
    caller.join();
    ASSERT_TRUE(waitUntil([&] { return replyThread.load() != nullptr; }));
    // The reply has come, so its answering thread has been started; it must be joined before the
    // vector goes, since destroying a joinable std::thread ends the program.
    for (auto& thread : answering) thread.join();
    EXPECT_EQ(handlerThreads, std::vector<QThread*>{mainThread});
    EXPECT_EQ(replyThread.load(), mainThread);
    EXPECT_TRUE(replied);
}

TEST_F(MethodChannelTest, AReplyDroppedWithoutAnAnswerAnswersNotImplemented) {
    LogCapture logs;
    // The reply is destroyed unanswered when the handler returns, which is what brings on the
    // fallback answer.
    host.setMethodCallHandler([](MethodCall, MethodReply) {});
    EXPECT_EQ(invokeAndWait(app, "initialize"), MethodResult::notImplemented());
    EXPECT_TRUE(logs.lines().contains("No answer to initialize on lumaris_remote/test; answering not implemented"));
}

TEST_F(MethodChannelTest, OnlyTheFirstAnswerCounts) {
    LogCapture logs;
    host.setMethodCallHandler([](MethodCall, MethodReply reply) {
        // The first answer wins; the other two are dropped, with a warning that names the kind of
        // each.
        reply.success(1);
        reply.error("late", "too late");
        reply.notImplemented();
    });
    int replies = 0;
    std::optional<MethodResult> result;
    app.invokeMethod("twice", {}, [&](MethodResult reply) {
        ++replies;
        result = reply;
    });
    ASSERT_TRUE(waitUntil([&result] { return result.has_value(); }));
    // The wait ends at the first reply; draining lets a second one arrive and raise the count.
    drainEvents();
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(*result, MethodResult::success(1));
    EXPECT_TRUE(logs.lines().contains("Ignoring a second answer (error) to twice on lumaris_remote/test"));
    EXPECT_TRUE(logs.lines().contains("Ignoring a second answer (not implemented) to twice on lumaris_remote/test"));
}

TEST_F(MethodChannelTest, ACallSentWithoutReplyReachesTheHandler) {
    std::optional<MethodCall> received;
    app.setMethodCallHandler([&received](MethodCall call, MethodReply reply) {
        received = call;
        reply.success();
    });
    const ValueMap press{{"button", 1}, {"pressed", true}, {"x", 10.5}, {"y", 500.0}};
    host.invokeMethod("mouseButton", press);
    ASSERT_TRUE(waitUntil([&received] { return received.has_value(); }));
    // Equality includes the number types, so 500.0 must arrive as a double and not as an integer.
    EXPECT_EQ(*received, (MethodCall{"mouseButton", press}));
}

TEST_F(MethodChannelTest, AnUnreadableCallIsAnsweredNotImplementedWithoutReachingTheHandler) {
    LogCapture logs;
    int handled = 0;
    host.setMethodCallHandler([&handled](MethodCall, MethodReply reply) {
        ++handled;
        reply.success();
    });
    std::optional<Message> reply;
    // Sent as raw bytes, without the method codec: 3 announces an int32, which needs four bytes,
    // but one follows.
    messenger.appSide().send(kMethodChannelChannel, Message{3, 1}, [&reply](Message bytes) { reply = bytes; });
    ASSERT_TRUE(waitUntil([&reply] { return reply.has_value(); }));
    // At this level an empty message stands for "not implemented".
    EXPECT_TRUE(reply->empty());
    EXPECT_EQ(handled, 0);
    EXPECT_TRUE(logs.lines().contains("Unreadable method call on lumaris_remote/test: message ends inside a value"));
}

}  // namespace
}  // namespace lumaris::engine
