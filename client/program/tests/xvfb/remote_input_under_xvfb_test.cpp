/*
 * Drives the window's secondary-button hook with real X pointer events and checks both ends: what
 * App receives over the channel, and what leaks to the view. The fixture shows the window, lays a
 * counting probe over the view, records App's "mouseButton" calls and switches the hook on before
 * a test starts. Tests then move and press through xdotool, wait for the expected number of calls
 * and compare them in order.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <optional>
#include <vector>

#include "await_task.hpp"
#include "engine/method_channel.hpp"
#include "main_flutter_window.hpp"
#include "xvfb_display.hpp"

namespace lumaris::program {
namespace {

using app::testing::waitUntil;

// Right-button presses and releases that reached the view's widgets.
class ViewProbe final : public QWidget {
public:
    // A child of the view that covers it, so a press let through lands here; the view owns and
    // deletes it.
    explicit ViewProbe(QWidget* view) : QWidget(view) { resize(view->size()); }

    int buttonEvents = 0;

protected:
    // Adds 1 for the secondary button and 0 for others. QWidget forwards double clicks to this
    // handler by default, so the second press of a pair counts as well.
    void mousePressEvent(QMouseEvent* event) override { buttonEvents += event->button() == Qt::RightButton; }
    void mouseReleaseEvent(QMouseEvent* event) override { buttonEvents += event->button() == Qt::RightButton; }
};

bool xdotool(const QStringList& arguments) {
    // Blocks until the tool exits. A failed start or a crash gives a negative code, so only a
    // clean exit counts as success.
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

// The hook with the X server's own pointer: xdotool presses the secondary button over the view.
class RemoteInputUnderXvfbTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) GTEST_SKIP() << "xdotool is needed";
        window_ = std::make_unique<MainFlutterWindow>([](EngineViewController&) -> std::shared_ptr<void> { return {}; },
                                                      [] {
                                                          // The hook's second for a late release is not what this test
                                                          // measures.
                                                          return std::chrono::steady_clock::time_point{};
                                                      });
        window_->setGeometry(40, 40, 640, 480);
        window_->awakeFromNib({"lumaris_remote"});
        view_ = window_->engineViewController();
        probe_ = new ViewProbe(view_);
        app_.emplace("lumaris_remote/keyboard_hook", view_->engine().appMessenger());
        // Every call is answered, but only button calls are kept, so other traffic does not upset
        // the counts the tests wait for.
        app_->setMethodCallHandler([this](engine::MethodCall call, engine::MethodReply reply) {
            if (call.method == "mouseButton") calls_.push_back(call.arguments);
            reply.success();
        });
        window_->show();
        window_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
        // Showing the window may have laid the view out anew, so the probe is fitted to it again.
        probe_->resize(view_->size());
        // Each switch is acknowledged before the test goes on; otherwise the first press could
        // arrive with the hook still off.
        for (const char* method : {"setActive", "setPointerCapture"}) {
            bool answered = false;
            app_->invokeMethod(method, true, [&answered](engine::MethodResult) { answered = true; });
            ASSERT_TRUE(waitUntil([&answered] { return answered; }));
        }
    }

    // Moves the pointer to `point` of the view, on the screen.
    bool pointAt(QPoint point) {
        // Tests use view coordinates while xdotool takes screen ones; --sync returns once the
        // pointer has moved.
        const QPoint screen = view_->mapToGlobal(point);
        return xdotool({"mousemove", "--sync", QString::number(screen.x()), QString::number(screen.y())});
    }

    // The secondary button is 3 to X and xdotool but 1 on the channel.
    static engine::Value button(bool pressed, double x, double y) {
        return engine::ValueMap{{"button", 1}, {"pressed", pressed}, {"x", x}, {"y", y}};
    }

    std::unique_ptr<MainFlutterWindow> window_;
    EngineViewController* view_ = nullptr;
    ViewProbe* probe_ = nullptr;
    std::optional<engine::MethodChannel> app_;
    std::vector<engine::Value> calls_;
};

TEST_F(RemoteInputUnderXvfbTest, ThePressAndReleaseReachAppAndNotTheView) {
    ASSERT_TRUE(pointAt({100, 50}));
    ASSERT_TRUE(xdotool({"mousedown", "3"}));
    // The press has to arrive before the pointer moves on, so that it carries its own position and
    // the release the later one.
    ASSERT_TRUE(waitUntil([this] { return calls_.size() == 1; }));
    ASSERT_TRUE(pointAt({220, 130}));
    ASSERT_TRUE(xdotool({"mouseup", "3"}));
    ASSERT_TRUE(waitUntil([this] { return calls_.size() == 2; }));
    EXPECT_EQ(calls_[0], button(true, 100, 50));
    EXPECT_EQ(calls_[1], button(false, 220, 130));
    // An event that should not come cannot be waited for, so stray ones get 50 ms to show up.
    QTest::qWait(50);
    EXPECT_EQ(probe_->buttonEvents, 0);
}

TEST_F(RemoteInputUnderXvfbTest, AReleaseIsSentAtOnceWhenTheWindowLosesKeyStatus) {
    ASSERT_TRUE(pointAt({100, 50}));
    ASSERT_TRUE(xdotool({"mousedown", "3"}));
    ASSERT_TRUE(waitUntil([this] { return calls_.size() == 1; }));

    QWidget other;
    // Clear of the hooked window, which spans x 40 to 680.
    other.setGeometry(700, 40, 200, 200);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    ASSERT_TRUE(waitUntil([this] { return calls_.size() == 2; }));
    // Sent while the button is still held down, at the unmoved pointer's position.
    EXPECT_EQ(calls_[1], button(false, 100, 50));

    // The physical release comes afterwards and is swallowed.
    ASSERT_TRUE(xdotool({"mouseup", "3"}));
    QTest::qWait(50);
    EXPECT_EQ(calls_.size(), 2u);
    EXPECT_EQ(probe_->buttonEvents, 0);
}

TEST_F(RemoteInputUnderXvfbTest, ADoubleClickSendsTwoMatchedPressesAndNothingToTheView) {
    ASSERT_TRUE(pointAt({100, 50}));
    ASSERT_TRUE(xdotool({"click", "--repeat", "2", "--delay", "40", "3"}));
    // Two clicks make four calls: press, release, press, release.
    ASSERT_TRUE(waitUntil([this] { return calls_.size() == 4; }));
    QTest::qWait(50);
    EXPECT_EQ(calls_, (std::vector<engine::Value>{button(true, 100, 50), button(false, 100, 50), button(true, 100, 50),
                                                  button(false, 100, 50)}));
    EXPECT_EQ(probe_->buttonEvents, 0);
}

}  // namespace
}  // namespace lumaris::program
