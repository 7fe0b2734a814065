/*
 * Drives the main window's secondary-button hook with synthetic mouse events and checks who
 * receives each press and release. The fixture plays App on the hook's channel: it sends setActive
 * and setPointerCapture and collects the mouseButton calls that come back, while a spy on the
 * application notes the events the hook let through. Calls cross the channel asynchronously, so a
 * test waits for an expected count, or settles before it checks that nothing came.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QVBoxLayout>

#include <optional>
#include <vector>

#include "await_task.hpp"
#include "engine/method_channel.hpp"
#include "main_flutter_window.hpp"

namespace lumaris::program {
namespace {

using app::testing::waitUntil;

// What the application saw of the secondary button after the hook had its turn.
class ButtonSpy final : public QObject {
public:
    ButtonSpy() { qApp->installEventFilter(this); }
    ~ButtonSpy() override { qApp->removeEventFilter(this); }

    // isWindowType holds for QWindow objects and not for widgets, so a click is noted once, at the
    // window, and not again for each widget it is passed on to. Returning false lets the event go
    // on as if the spy were not there.
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (watched->isWindowType() && (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease) &&
            static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
            seen.push_back(type == QEvent::MouseButtonPress ? "press" : "release");
        }
        return false;
    }

    std::vector<std::string> seen;
};

struct ButtonCall {
    std::int64_t button;
    bool pressed;
    double x;
    double y;

    bool operator==(const ButtonCall&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ButtonCall& call) {
    return out << "{" << call.button << ", " << call.pressed << ", " << call.x << ", " << call.y << "}";
}

// The main window with its engine (App does not run) and App's side of the hook's channel. The
// hook's uptime clock stands still unless the test moves it.
class RemoteInputHookTest : public ::testing::Test {
protected:
    RemoteInputHookTest()
        : window_([](EngineViewController&) -> std::shared_ptr<void> { return {}; }, [this] { return uptime_; }) {
        // Qt runs the application's event filters last installed first, so a filter that the
        // window installs on the application from here on has its turn before the spy.
        spy_ = std::make_unique<ButtonSpy>();
        window_.awakeFromNib({"lumaris_remote"});
        app_.emplace("lumaris_remote/keyboard_hook", window_.engineViewController()->engine().appMessenger());
        app_->setMethodCallHandler([this](engine::MethodCall call, engine::MethodReply reply) {
            const auto& arguments = call.arguments;
            if (call.method == "mouseButton") {
                // An argument that is missing or of the wrong type turns into -1 or false, which
                // then fails the comparison with the expected call.
                calls_.push_back(
                    {arguments.get("button").asInt64().value_or(-1), arguments.get("pressed").asBool().value_or(false),
                     arguments.get("x").asNumber().value_or(-1), arguments.get("y").asNumber().value_or(-1)});
            }
            reply.success();
        });
        window_.setGeometry(100, 100, 640, 480);
        window_.show();
        window_.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window_));
    }

    // Waits for the reply before it returns, so the hook has already acted on a setting when the
    // test sends its next mouse event. Without a reply the test fails, and the result reads as
    // notImplemented.
    engine::MethodResult call(const std::string& method, engine::Value argument) {
        std::optional<engine::MethodResult> result;
        app_->invokeMethod(method, std::move(argument), [&result](engine::MethodResult reply) { result = reply; });
        EXPECT_TRUE(waitUntil([&result] { return result.has_value(); }));
        return result.value_or(engine::MethodResult::notImplemented());
    }

    void press(QPoint at) { QTest::mousePress(window_.windowHandle(), Qt::RightButton, {}, at); }
    void release(QPoint at) { QTest::mouseRelease(window_.windowHandle(), Qt::RightButton, {}, at); }

    // Lets calls in flight reach App, before checking that none came.
    void settle() { QTest::qWait(20); }

    // Declared before window_, whose clock callback reads it.
    std::chrono::steady_clock::time_point uptime_{std::chrono::hours(10)};
    std::unique_ptr<ButtonSpy> spy_;
    MainFlutterWindow window_;
    // Declared after window_, so it is destroyed first: it is built on the messenger of that
    // window's engine.
    std::optional<engine::MethodChannel> app_;
    std::vector<ButtonCall> calls_;
};

TEST_F(RemoteInputHookTest, ArgumentsMustBeBooleans) {
    using engine::MethodResult;
    EXPECT_EQ(call("setActive", "yes"), MethodResult::error({"invalid_argument", "setActive requires a boolean", {}}));
    EXPECT_EQ(call("setActive", {}), MethodResult::error({"invalid_argument", "setActive requires a boolean", {}}));
    EXPECT_EQ(call("setPointerCapture", 1),
              MethodResult::error({"invalid_argument", "setPointerCapture requires a boolean", {}}));
    // mouseButton travels from the hook to App; in the other direction the hook does not know it.
    EXPECT_EQ(call("mouseButton", true), MethodResult::notImplemented());
    EXPECT_EQ(call("setActive", true), MethodResult::success());
    EXPECT_EQ(call("setPointerCapture", false), MethodResult::success());
}

TEST_F(RemoteInputHookTest, WithoutPointerCaptureAClickReachesTheApplication) {
    call("setActive", true);
    press({50, 60});
    release({50, 60});
    settle();
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(spy_->seen, (std::vector<std::string>{"press", "release"}));
}

TEST_F(RemoteInputHookTest, APressAndItsReleaseGoToAppAndNotTheApplication) {
    call("setActive", true);
    call("setPointerCapture", true);
    press({100, 50});
    release({300, 60});
    // A release outside the view is sent at the press point.
    press({10, 20});
    // The window is 640 by 480, so this point lies left of it and below it. The expected call
    // repeats 10, 20 from the press.
    release({-40, 700});
    ASSERT_TRUE(waitUntil([this] { return calls_.size() == 4; }));
    EXPECT_EQ(calls_, (std::vector<ButtonCall>{
                          {1, true, 100, 50}, {1, false, 300, 60}, {1, true, 10, 20}, {1, false, 10, 20}}));
    EXPECT_TRUE(spy_->seen.empty());
}

TEST_F(RemoteInputHookTest, SwitchingTheHookOffReleasesAHeldPressOnce) {
    call("setActive", true);
    call("setPointerCapture", true);
    press({100, 50});
    // The button is still down here, so the hook itself sends App the release, at the press point.
    // The real release that follows, and the next press, belong to the application, which is why
    // the spy sees "release" before "press".
    call("setActive", false);
    release({100, 50});
    press({100, 50});
    ASSERT_TRUE(waitUntil([this] { return calls_.size() == 2; }));
    EXPECT_EQ(calls_, (std::vector<ButtonCall>{{1, true, 100, 50}, {1, false, 100, 50}}));
    EXPECT_EQ(spy_->seen, (std::vector<std::string>{"release", "press"}));
    release({100, 50});

    // Capture is deliberately not set again: had it survived the switch-off, this click would
    // raise the count from 2 to 4.
    call("setActive", true);
    press({100, 50});
    release({100, 50});
    settle();
    EXPECT_EQ(calls_.size(), 2u) << "switching the hook off also ended pointer capture";
}

TEST_F(RemoteInputHookTest, LosingKeyStatusReleasesAtOnceAndSwallowsTheLateReleaseForASecond) {
    call("setActive", true);
    call("setPointerCapture", true);
    QWidget other;
    const auto focusOther = [&other] {
        other.show();
        other.activateWindow();
        return QTest::qWaitForWindowActive(&other);
    };

    press({100, 50});
    ASSERT_TRUE(focusOther());
    ASSERT_TRUE(waitUntil([this] { return calls_.size() == 2; }));
    EXPECT_EQ(calls_[1], (ButtonCall{1, false, 100, 50})) << "sent as soon as the window lost key status";
    // Exactly 1000 ms still counts as within the second; the 1001 ms further down is the first
    // value past it. The time spent waiting for focus does not count, as the hook's clock moves
    // only here.
    uptime_ += std::chrono::milliseconds(1000);
    release({100, 50});
    settle();
    EXPECT_TRUE(spy_->seen.empty()) << "within the second: swallowed";

    // Not key: a press is the application's.
    press({100, 50});
    settle();
    EXPECT_EQ(calls_.size(), 2u);
    EXPECT_EQ(spy_->seen, (std::vector<std::string>{"press"}));
    release({100, 50});

    window_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
    press({100, 50});
    ASSERT_TRUE(focusOther());
    uptime_ += std::chrono::milliseconds(1001);
    release({100, 50});
    settle();
    // The first pair is the click made while the other window was active. The second press went to
    // App, so its late release reaches the application without a press before it.
    EXPECT_EQ(spy_->seen, (std::vector<std::string>{"press", "release", "release"})) << "too late: passed on";
}

}  // namespace
}  // namespace lumaris::program
