#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "describing_host_input.hpp"
#include "fake_clock.hpp"
#include "host/host_input_handler.hpp"
#include "host/host_input_queue.hpp"
#include "host/host_service_log.hpp"
#include "warning_capture.hpp"

// The queue that keeps injection off the UI loop, against an injector that records the events it
// would post and types text only when the test lets it, as a slow X server would.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;

class SlowInjector final : public testing::DescribingHostInput {
public:
    // Types once the test releases text, or gives up after a while and records that it had to.
    bool injectText(const QString& text) override {
        std::unique_lock lock(mutex_);
        const bool released = changed_.wait_for(lock, 5s, [this] { return textReleased_; });
        events_ << (released ? QStringLiteral("text ") + text : QStringLiteral("text typed while its caller waited"));
        changed_.notify_all();
        return acceptText_;
    }

    void releaseText(bool accept = true) {
        std::lock_guard lock(mutex_);
        textReleased_ = true;
        acceptText_ = accept;
        changed_.notify_all();
    }
    // The events once `count` of them were posted, or after a bound.
    QStringList events(qsizetype count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
        return events_;
    }

protected:
    void record(const QString& event) override {
        std::lock_guard lock(mutex_);
        events_ << event;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    QStringList events_;
    bool textReleased_ = false;
    bool acceptText_ = true;
};

class HostInputQueueTest : public ::testing::Test {
protected:
    SlowInjector injector;
    testing::WarningCapture logged;
};

// A viewer's message is read and handed on at once while the text before it is still being typed,
// and every event lands in the order the viewer sent it.
TEST_F(HostInputQueueTest, AMessageIsHandledWhileEarlierTextIsTypedAndEveryEventKeepsItsOrder) {
    RemoteInputKeyLedger ledger;
    HostInputQueue queue(injector);
    testing::FakeClock clock;
    HostViewerRecords records(clock);
    HostInputHandler handler(queue, ledger, {}, records);
    const auto handle = [&](const QString& text) { handler.handle(QStringLiteral("viewer-1"), text, nullptr); };
    handle(R"({"type":"key","scanCode":30,"pressed":false})");
    const QStringList settled = injector.events(9);
    ASSERT_EQ(settled.size(), 9) << "the first key releases every modifier first";

    handle(R"({"type":"text","text":"long text"})");
    handle(R"({"type":"key","keyCode":66,"scanCode":48,"pressed":true})");
    handle(R"({"type":"mouse","action":"down","button":0,"x":5,"y":6})");
    handle(R"({"type":"scroll","deltaY":-120})");
    injector.releaseText();
    EXPECT_EQ(injector.events(14).mid(9),
              (QStringList{"text long text", "key 66 48 down", "move 5 6 absolute", "button 0 down", "scroll 0 -120"}));
    EXPECT_TRUE(logged.warnings().isEmpty()) << logged.warnings().join(u'\n').toStdString();
}

TEST_F(HostInputQueueTest, ATextTheTargetRefusesIsLogged) {
    HostInputQueue queue(injector);
    EXPECT_TRUE(queue.injectText(QStringLiteral("abc")));
    injector.releaseText(false);
    EXPECT_EQ(injector.events(1), QStringList{"text abc"});
    queue.injectKey(0, 30, true);
    ASSERT_EQ(injector.events(2).size(), 2);
    EXPECT_EQ(logged.warnings(), QStringList{kRemoteTextRefused});
}

// A viewer that sends text faster than it can be typed is refused beyond the bound instead of
// filling the host's memory; keys still queue.
TEST_F(HostInputQueueTest, TextBeyondTheBoundIsRefusedWhileKeysStillQueue) {
    HostInputQueue queue(injector);
    const QString largest(65'536, u'a');
    for (qsizetype queued = 0; queued < HostInputQueue::kMaxQueuedTextUnits; queued += largest.size()) {
        ASSERT_TRUE(queue.injectText(largest));
    }
    EXPECT_FALSE(queue.injectText(QStringLiteral("b")));
    queue.injectKey(0, 30, true);
    injector.releaseText();
    const QStringList events = injector.events(5);
    ASSERT_EQ(events.size(), 5);
    EXPECT_EQ(events.back(), "key 0 30 down");
    EXPECT_TRUE(queue.injectText(QStringLiteral("b"))) << "typed text no longer counts";
}

TEST_F(HostInputQueueTest, WhatIsStillQueuedIsInjectedBeforeTheQueueGoes) {
    {
        HostInputQueue queue(injector);
        queue.injectText(QStringLiteral("last words"));
        queue.injectKey(0, 29, false);
        injector.releaseText();
    }
    EXPECT_EQ(injector.events(2), (QStringList{"text last words", "key 0 29 up"}));
}

}  // namespace
}  // namespace lumaris::app
