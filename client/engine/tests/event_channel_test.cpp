/*
 * Drives an event channel from both ends of one messenger and compares what each end saw as lists
 * of strings. A typical test sets the stream handler on the producer, listens on the other side
 * and waits until onListen has stored its sink; from then on it can push events through that sink.
 * Since delivery goes through the event loop, expected items are awaited with waitUntil, and
 * drainEvents then gives unwanted ones a chance to show up.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/event_channel.hpp"
#include "engine/method_channel.hpp"
#include "engine_test_support.hpp"
#include "value_printer.hpp"

namespace lumaris::engine {
namespace {

using testing::drainEvents;
using testing::waitUntil;

constexpr const char* kChannel = "lumaris_remote/events";

// Keeps the sink it is given and records what the listener asked for.
class RecordingStreamHandler : public StreamHandler {
public:
    std::optional<MethodError> onListen(const Value& arguments, std::unique_ptr<EventSink> events) override {
        // Arguments that aren't a string are recorded as empty text, so a listen with none reads
        // "listen " with the trailing space.
        calls.push_back("listen " + std::string(arguments.isString() ? *arguments.asString() : ""));
        // Kept even when the listen is refused, so that a test can try to send through a refused
        // sink.
        sink = std::move(events);
        return refuseListen;
    }
    std::optional<MethodError> onCancel(const Value&) override {
        calls.push_back("cancel");
        return std::nullopt;
    }

    std::vector<std::string> calls;
    std::unique_ptr<EventSink> sink;
    std::optional<MethodError> refuseListen;
};

// What a listener saw, in order, as text.
struct Received {
    // The callbacks hold this object's address, so it must stay in place while events can still
    // arrive.
    EventChannel::Listener listener() {
        return {
            [this](Value event) { items.push_back("event " + std::to_string(*event.asInt64())); },
            [this](MethodError error) { items.push_back("error " + error.code); },
            [this] { items.push_back("done"); },
        };
    }
    std::vector<std::string> items;
};

class EventChannelTest : public ::testing::Test {
protected:
    // Declared first, so it is built before the channels that use it and destroyed after them.
    EngineMessenger messenger;
    EventChannel producer{kChannel, messenger.hostSide()};
    EventChannel listener{kChannel, messenger.appSide()};
    std::shared_ptr<RecordingStreamHandler> handler = std::make_shared<RecordingStreamHandler>();
    Received received;
};

TEST_F(EventChannelTest, EventsErrorsAndTheEndArriveInOrder) {
    producer.setStreamHandler(handler);
    listener.listen("video", received.listener());
    ASSERT_TRUE(waitUntil([this] { return handler->sink != nullptr; }));
    EXPECT_EQ(handler->calls, std::vector<std::string>{"listen video"});

    // Events come from a worker thread, as from a decoder queue.
    std::thread worker([sink = handler->sink.get()] {
        // The handler still owns the sink; the raw pointer holds good because the worker is joined
        // before the test ends.
        for (int i = 0; i < 20; ++i) sink->success(i);
        sink->error("decoder_failure", "No decoded image was produced");
        sink->endOfStream();
        sink->success(99);
    });
    worker.join();
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.push_back("event " + std::to_string(i));
    expected.insert(expected.end(), {"error decoder_failure", "done"});
    // Twenty events, the error and the end make 22 items; the 99 would be the 23rd.
    ASSERT_TRUE(waitUntil([&] { return received.items.size() >= expected.size(); }));
    drainEvents();
    EXPECT_EQ(received.items, expected) << "nothing follows the end of the stream";
}

TEST_F(EventChannelTest, CancelStopsTheStreamAndSilencesItsSink) {
    producer.setStreamHandler(handler);
    listener.listen({}, received.listener());
    ASSERT_TRUE(waitUntil([this] { return handler->sink != nullptr; }));
    handler->sink->success(1);
    ASSERT_TRUE(waitUntil([this] { return received.items.size() == 1; }));

    listener.cancel();
    ASSERT_TRUE(waitUntil([this] { return handler->calls.size() == 2; }));
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"listen ", "cancel"}));
    // The handler still owns the sink after onCancel, which lets the test send on a cancelled
    // stream.
    handler->sink->success(2);
    drainEvents();
    EXPECT_EQ(received.items, std::vector<std::string>{"event 1"});
}

TEST_F(EventChannelTest, ListeningAgainCancelsTheEarlierStream) {
    producer.setStreamHandler(handler);
    listener.listen("first", received.listener());
    ASSERT_TRUE(waitUntil([this] { return handler->sink != nullptr; }));
    // Moving the sink out leaves handler->sink null, so the wait after the second listen can't be
    // met by the first sink.
    auto earlier = std::move(handler->sink);
    listener.listen("second", received.listener());
    ASSERT_TRUE(waitUntil([this] { return handler->sink != nullptr; }));
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"listen first", "cancel", "listen second"}));

    // Sent ahead of event 2, so if it got through it would show up in the list checked below.
    earlier->success(1);
    handler->sink->success(2);
    ASSERT_TRUE(waitUntil([this] { return !received.items.empty(); }));
    drainEvents();
    EXPECT_EQ(received.items, std::vector<std::string>{"event 2"});
}

TEST_F(EventChannelTest, ARefusedListenReachesTheListenerAsAnError) {
    handler->refuseListen = MethodError{"not_initialized", "GameStream video decoder is not initialized", {}};
    producer.setStreamHandler(handler);
    listener.listen({}, received.listener());
    ASSERT_TRUE(waitUntil([this] { return !received.items.empty(); }));
    EXPECT_EQ(received.items, std::vector<std::string>{"error not_initialized"});
    handler->sink->success(1);
    drainEvents();
    EXPECT_EQ(received.items.size(), 1u) << "a refused subscription's sink sends nothing";
}

TEST_F(EventChannelTest, ListeningWithoutAProducerIsAnError) {
    listener.listen({}, received.listener());
    ASSERT_TRUE(waitUntil([this] { return !received.items.empty(); }));
    EXPECT_EQ(received.items, std::vector<std::string>{"error unimplemented"});
}

TEST_F(EventChannelTest, CancelWithoutAStreamIsRefused) {
    producer.setStreamHandler(handler);
    // A plain method call on the same channel name, so that the reply to "cancel" can be read
    // directly.
    const MethodChannel raw(kChannel, messenger.appSide());
    std::optional<MethodResult> result;
    raw.invokeMethod("cancel", {}, [&result](MethodResult reply) { result = reply; });
    ASSERT_TRUE(waitUntil([&result] { return result.has_value(); }));
    EXPECT_EQ(*result, MethodResult::error({"error", "No active stream to cancel", {}}));
    // The refusal comes without asking the handler: onCancel isn't called.
    EXPECT_TRUE(handler->calls.empty());
}

}  // namespace
}  // namespace lumaris::engine
