/*
 * Sends the native hook's method calls through a real channel pair and checks what reaches the
 * GameStream and WebRTC fakes. A call travels from programChannel to appChannel and into
 * RemoteNativeInput, which asks the scripted view for a position where it needs one and sends the
 * result on through the input router. The right button is followed from press to release, with
 * repeated releases timed by the fake clock. Tests therefore make their calls first and then
 * advance the clock to the moment they check.
 */
#include <gtest/gtest.h>

#include <limits>

#include "await_task.hpp"
#include "engine/binary_messenger.hpp"
#include "fake_clock.hpp"
#include "qt_printers.hpp"
#include "remote_session_fakes.hpp"
#include "ui/remote_native_input.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using engine::Value;
using engine::ValueMap;
using testing::FakeClock;
using testing::FakeConnectionSession;
using testing::FakeViewerSession;

// The video view as the hook handler sees it: it accepts presses while `accepting`, mapping every
// point to `mapped`.
class ScriptedPointerTarget final : public RemoteNativePointerTarget {
public:
    void setHardwareMouseActive() override { hardwareMouse = true; }
    void activateRelativeHardwareMouse() override { relative = true; }
    void handleNativeAbsoluteMouse(QPointF local) override { absolutes.push_back(local); }
    // Only presses can be refused. A release is accepted even while `accepting` is false, so a
    // release that sends nothing was dropped by the handler, not by this view.
    SecondaryButtonAnswer handleNativeSecondaryMouseButton(QPointF, bool pressed) override {
        if (pressed && !accepting) return {};
        return {.accepted = true, .remotePosition = mapped};
    }

    bool accepting = true;
    QPointF mapped{0.25, 0.75};
    bool hardwareMouse = false;
    bool relative = false;
    std::vector<QPointF> absolutes;
};

// The hook's calls sent by the program's side of a real channel.
class RemoteNativeInputTest : public ::testing::Test {
protected:
    // The reply is handed over with the call, since the handler has to answer it: call() waits for
    // that answer.
    RemoteNativeInputTest() {
        gameStream.takesInput = true;
        appChannel.setMethodCallHandler(
            [this](engine::MethodCall call, engine::MethodReply reply) { native.handle(call, std::move(reply)); });
    }

    // The answer comes back through the messenger, so events are processed until it is there. If
    // none comes the expectation fails, and notImplemented is returned so that a success check
    // fails as well.
    engine::MethodResult call(const std::string& method, Value arguments) {
        std::optional<engine::MethodResult> result;
        programChannel.invokeMethod(method, std::move(arguments),
                                    [&result](engine::MethodResult answer) { result = std::move(answer); });
        EXPECT_TRUE(testing::waitUntil([&result] { return result.has_value(); }));
        return result.value_or(engine::MethodResult::notImplemented());
    }

    // The scripted view maps any point to (0.25, 0.75), so x and y matter only for the refusal's
    // log line and for malformed values.
    static Value rightButton(bool pressed, double x = 10, double y = 20) {
        return ValueMap{{"button", 1}, {"pressed", pressed}, {"x", x}, {"y", y}};
    }

    FakeClock clock;
    FakeConnectionSession gameStream;
    FakeViewerSession viewer;
    ScriptedPointerTarget target;
    bool exiting = false;
    QStringList printed;
    RemoteInputRouter input{
        {.sessionId = QStringLiteral("s1"), .clock = clock, .gameStream = &gameStream, .viewer = &viewer}};
    // Declared after the clock, router and view it refers to, so it is destroyed before them.
    // `view` and `exiting` are callbacks, so a test can change the answer after construction.
    RemoteNativeInput native{{
        .clock = clock,
        .input = input,
        .view = [this] { return &target; },
        .exiting = [this] { return exiting; },
        .print = [this](const QString& line) { printed << line; },
    }};
    engine::EngineMessenger messenger;
    // Both channels carry the same name on opposite sides of one messenger; the name is what joins
    // them.
    engine::MethodChannel appChannel{"lumaris_remote/keyboard_hook", messenger.appSide()};
    engine::MethodChannel programChannel{"lumaris_remote/keyboard_hook", messenger.hostSide()};
};

TEST_F(RemoteNativeInputTest, ARightPressInsideTheVideoIsSentOnceAtItsMappedPosition) {
    EXPECT_TRUE(call("mouseButton", rightButton(true)).isSuccess());
    // A second press while the button is held sends nothing, or the host would see two downs for
    // one up.
    call("mouseButton", rightButton(true));
    EXPECT_EQ(gameStream.offered, QStringList{"gs button 1 down at 0.25 0.75"});
    EXPECT_TRUE(native.rightButtonDown());
}

// The refused press never counts as held, so its release has nothing to undo. The extra second
// passes both 80 and 300 ms and shows that no repeated release was planned either.
TEST_F(RemoteNativeInputTest, APressOverTheToolbarIsRefusedAndItsReleaseIgnored) {
    target.accepting = false;
    call("mouseButton", rightButton(true, 12.5, 3));
    call("mouseButton", rightButton(false, 12.5, 3));
    EXPECT_EQ(printed, QStringList{"[RemoteScreen] Rejected native macOS secondary down outside the remote input "
                                   "surface at (12.5, 3)"});
    EXPECT_TRUE(gameStream.offered.isEmpty());
    clock.advance(1s);
    EXPECT_TRUE(gameStream.offered.isEmpty());
}

// Counted from the release at 0 ms: one up with its position at once, one without a position at 80
// ms and another at 300 ms. The repeats carry no position, so they don't move the pointer.
TEST_F(RemoteNativeInputTest, AReleaseIsRepeatedAfter80And300MillisecondsUnlessANewPressComes) {
    call("mouseButton", rightButton(true));
    call("mouseButton", rightButton(false));
    clock.advance(80ms);
    EXPECT_EQ(gameStream.offered,
              (QStringList{"gs button 1 down at 0.25 0.75", "gs button 1 up at 0.25 0.75", "gs button 1 up"}));
    // 80 + 220 = 300 ms, the time of the second repeat: one down and three ups make four messages.
    clock.advance(220ms);
    EXPECT_EQ(gameStream.offered.size(), 4);
    EXPECT_EQ(gameStream.offered.last(), "gs button 1 up");

    gameStream.offered.clear();
    call("mouseButton", rightButton(true));
    call("mouseButton", rightButton(false));
    clock.advance(80ms);
    clock.advance(20ms);
    // This press comes 100 ms after the release, between the two repeats. The one due at 300 ms
    // must be dropped, or it would let go of the button just pressed.
    call("mouseButton", rightButton(true));
    clock.advance(500ms);
    EXPECT_EQ(gameStream.offered, (QStringList{"gs button 1 down at 0.25 0.75", "gs button 1 up at 0.25 0.75",
                                               "gs button 1 up", "gs button 1 down at 0.25 0.75"}));
}

// Leaving has no event to take a position from, so its up carries none. The page counts as exiting
// before the first 80 ms have passed, so no repeat follows.
TEST_F(RemoteNativeInputTest, LeavingReleasesAHeldButtonAndAnExitingPageSendsNoRecovery) {
    call("mouseButton", rightButton(true));
    native.releaseRightButton();
    exiting = true;
    clock.advance(1s);
    EXPECT_EQ(gameStream.offered, (QStringList{"gs button 1 down at 0.25 0.75", "gs button 1 up"}));
}

// Each call is answered with success and dropped: an unknown button, a missing `pressed`, an
// infinite coordinate, a missing delta, a negative key code, an unknown method. The last check
// shows that a bad move doesn't even switch to the hardware mouse.
TEST_F(RemoteNativeInputTest, MalformedCallsChangeNothing) {
    const double infinity = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<std::string, Value>> calls{
        {"mouseButton", ValueMap{{"button", 5}, {"pressed", true}}},
        {"mouseButton", ValueMap{{"button", 0}}},
        {"mouseButton", ValueMap{{"button", 1}, {"pressed", true}, {"x", infinity}, {"y", 1.0}}},
        {"mouseMoveAbsolute", ValueMap{{"x", infinity}, {"y", 1.0}}},
        {"mouseMoveRelative", ValueMap{{"deltaX", 1.0}}},
        {"keyTap", ValueMap{{"androidKeyCode", -1}}},
        {"somethingElse", Value()},
    };
    for (const auto& [method, arguments] : calls) EXPECT_TRUE(call(method, arguments).isSuccess()) << method;
    EXPECT_TRUE(gameStream.offered.isEmpty());
    EXPECT_TRUE(target.absolutes.empty());
    EXPECT_FALSE(target.hardwareMouse);
}

// GameStream gets the scan code 30 alone, WebRTC gets it together with the key code 65. Without a
// scan code the call ends in an error, unlike the malformed calls that are dropped silently.
TEST_F(RemoteNativeInputTest, AKeyEventReachesGameStreamAsItsScanCodeOrWebRtcAsAKeyMessage) {
    const Value key = ValueMap{{"vkCode", 65}, {"pressed", true}, {"scanCode", 30}};
    call("keyEvent", key);
    gameStream.takesInput = false;
    call("keyEvent", key);
    EXPECT_EQ(gameStream.offered, QStringList{"gs key s1 30 down"});
    EXPECT_EQ(viewer.sent, QStringList{"webrtc raw 30 65 down"});
    EXPECT_TRUE(call("keyEvent", ValueMap{{"vkCode", 65}, {"pressed", true}}).isError());
}

TEST_F(RemoteNativeInputTest, ScrollsAreLoggedAtOneTwoThreeAndEveryHundredth) {
    // Lines are printed for scrolls 1, 2, 3, 100 and 200, five in all, while all 200 scrolls are
    // forwarded: the thinning touches the log alone.
    for (int count = 1; count <= 200; ++count) call("mouseScroll", ValueMap{{"deltaX", 0}, {"deltaY", 2.5}});
    EXPECT_EQ(printed.size(), 5);
    EXPECT_EQ(printed.first(), "[RemoteScreen] Forwarding Android mouse scroll dx=0 dy=2.5");
    EXPECT_EQ(gameStream.offered.size(), 200);
    // A delta sent as text is an error; it is not converted to a number.
    EXPECT_TRUE(call("mouseScroll", ValueMap{{"deltaX", "1"}, {"deltaY", 1}}).isError());
}

// The down goes out at once and the up waits on the clock: nothing at 44 ms, the up at 45 ms.
TEST_F(RemoteNativeInputTest, AKeyTapReleasesItsKey45MillisecondsLater) {
    call("keyTap", ValueMap{{"androidKeyCode", 29}});
    EXPECT_EQ(gameStream.offered.size(), 1);
    clock.advance(44ms);
    EXPECT_EQ(gameStream.offered.size(), 1);
    clock.advance(1ms);
    ASSERT_EQ(gameStream.offered.size(), 2);
    EXPECT_TRUE(gameStream.offered[1].endsWith(u" up"));
}

}  // namespace
}  // namespace lumaris::app
