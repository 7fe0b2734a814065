/*
 * Checks how pointer and key input turns into messages for a GameStream or a WebRTC session. The
 * fakes write each message they receive as a line of text, so the expected lists fix the order as
 * well as the content. Setting takesInput to false makes input go to the viewer session instead.
 * Time stands still until a test advances the fake clock, which makes the spacing of moves exact.
 */
#include <gtest/gtest.h>

#include <QKeyEvent>

#include "fake_clock.hpp"
#include "qt_printers.hpp"
#include "remote_session_fakes.hpp"
#include "ui/remote_input_router.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeConnectionSession;
using testing::FakeViewerSession;

// A 1000 x 500 view over a published 1920 x 1080 GameStream picture.
class RemoteInputRouterTest : public ::testing::Test {
protected:
    RemoteInputRouterTest() {
        gameStream.takesInput = true;
        router.setViewSize({1000, 500});
        clock.advance(1s);
    }

    // `buttons` is the mask of buttons held after the event, so the release of a sole button
    // carries 0.
    static RemotePointerInput at(RemoteViewPointerKind kind, QPointF position, int buttons = 0) {
        return {.kind = kind, .position = position, .buttons = buttons};
    }

    FakeClock clock;
    FakeConnectionSession gameStream;
    FakeViewerSession viewer;
    std::optional<QSizeF> picture = QSizeF(1920, 1080);
    // The router keeps pointers to the members above and reads `picture` through the callback, so
    // it is declared after them and destroyed before them.
    RemoteInputRouter router{{
        .sessionId = QStringLiteral("s1"),
        .clock = clock,
        .gameStream = &gameStream,
        .viewer = &viewer,
        .videoSize = [this] { return picture; },
    }};
};

// The picture is scaled by 500/1080 to about 888.9 x 500, which leaves bars of about 55.6 at the
// left and right. The press at x = 500 gives (500 - 55.6) / 888.9 = 0.5; the release at x = 20
// lies in the left bar and clamps to 0.
TEST_F(RemoteInputRouterTest, PressesMapOverTheFittedPictureAndClampTheBarsToItsEdge) {
    router.pointer(at(RemoteViewPointerKind::Down, {500, 250}, 0x1));
    router.pointer(at(RemoteViewPointerKind::Up, {20, 250}, 0));
    EXPECT_EQ(gameStream.offered, (QStringList{"gs button 0 down at 0.5 0.5", "gs button 0 up at 0 0.5"}));
    EXPECT_TRUE(viewer.sent.isEmpty());
}

// Here a press is preceded by a move to the same point, so two events give three messages. Mask
// 0x2 has bit 1 set, hence button 1.
TEST_F(RemoteInputRouterTest, WithoutAPictureOrGameStreamTheViewerSessionGetsLocalPositions) {
    gameStream.takesInput = false;
    picture.reset();
    router.pointer(at(RemoteViewPointerKind::Down, {30, 40}, 0x2));
    router.pointer(at(RemoteViewPointerKind::Move, {31, 41}, 0x2));
    EXPECT_EQ(viewer.sent, (QStringList{"webrtc move 30 40", "webrtc button 1 down at 30 40", "webrtc move 31 41"}));
}

// The first move goes out at 0 ms. The moves at 2 and 4 ms are held, the later replacing the
// earlier, and the held one goes out at 8 ms, counted from the first send and not from the last
// move.
TEST_F(RemoteInputRouterTest, ThreeMovesTwoMillisecondsApartSendTheFirstAndTheLast) {
    router.pointer(at(RemoteViewPointerKind::Move, {100, 100}));
    clock.advance(2ms);
    router.pointer(at(RemoteViewPointerKind::Move, {200, 200}));
    clock.advance(2ms);
    router.pointer(at(RemoteViewPointerKind::Move, {300, 300}));
    EXPECT_EQ(gameStream.offered.size(), 1);
    clock.advance(3ms);
    EXPECT_EQ(gameStream.offered.size(), 1) << "7 ms after the first";
    clock.advance(1ms);
    ASSERT_EQ(gameStream.offered.size(), 2);
    // About 0.275 and 0.6: (300 - 55.6) / 888.9 and 300 / 500. An absent position would stay an
    // empty optional and fail the comparison.
    EXPECT_EQ(gameStream.offered[1], router.remotePosition({300, 300}).transform([](QPointF p) {
        return QStringLiteral("gs absolute %1 %2").arg(p.x()).arg(p.y());
    }));
    // Sending the held move clears it, so nothing repeats.
    clock.advance(20ms);
    EXPECT_EQ(gameStream.offered.size(), 2);
}

// The host must see the pointer arrive before the button goes down, or the click would land at the
// old place. Sending the held move early also cancels its later sending, so 20 ms more add
// nothing.
TEST_F(RemoteInputRouterTest, APressSendsTheHeldMoveFirst) {
    router.pointer(at(RemoteViewPointerKind::Move, {0, 250}));
    clock.advance(1ms);
    router.pointer(at(RemoteViewPointerKind::Move, {500, 250}));
    router.pointer(at(RemoteViewPointerKind::Down, {500, 250}, 0x1));
    EXPECT_EQ(gameStream.offered,
              (QStringList{"gs absolute 0 0.5", "gs absolute 0.5 0.5", "gs button 0 down at 0.5 0.5"}));
    clock.advance(20ms);
    EXPECT_EQ(gameStream.offered.size(), 3);
}

// The release arrives without the control key and still names button 1: the choice made at the
// press is kept until the button is up.
TEST_F(RemoteInputRouterTest, ControlClickIsTheSecondaryButtonUntilItsRelease) {
    router.pointer(at(RemoteViewPointerKind::Down, {500, 250}, 0x1), 7, true);
    router.pointer(at(RemoteViewPointerKind::Up, {500, 250}, 0), 7, false);
    EXPECT_EQ(gameStream.offered, (QStringList{"gs button 1 down at 0.5 0.5", "gs button 1 up at 0.5 0.5"}));
}

// These calls build on each other, so their order matters. Going from 0x1 to 0x3 adds bit 1; back
// to 0x1 loses bit 1; then 0x5 adds bit 2. Dropping to 0 loses bits 0 and 2, and the lowest is
// reported.
TEST(RemotePointerButtonTrackerTest, PicksTheButtonThatChanged) {
    RemotePointerButtonTracker tracker;
    EXPECT_EQ(tracker.press(1, 0x1, false), 0);
    EXPECT_EQ(tracker.press(1, 0x3, false), 1) << "the newly pressed bit wins";
    EXPECT_EQ(tracker.release(1, 0x1), 1);
    EXPECT_EQ(tracker.press(1, 0x5, false), 2);
    EXPECT_EQ(tracker.release(1, 0), 0) << "a cancel releases the first of what was held";
    EXPECT_EQ(tracker.press(2, 0, false), 0) << "no bit at all counts as primary";
    EXPECT_EQ(tracker.press(2, 0x2, true), 1) << "control turns only a primary press";
}

TEST_F(RemoteInputRouterTest, EditingKeyTapsFallBackToTheViewerSession) {
    gameStream.takesInput = false;
    router.keyTap(RemoteEditingKey::Backspace);
    EXPECT_EQ(viewer.sent, (QStringList{"webrtc keymessage 14 8 down", "webrtc keymessage 14 8 up"}));
    gameStream.takesInput = true;
    router.keyTap(RemoteEditingKey::Enter);
    EXPECT_EQ(gameStream.offered, (QStringList{"gs key s1 28 down", "gs key s1 28 up"}));
}

// The session is chosen for each event, not for each key: the press went to GameStream, and its
// release goes to WebRTC because takesInput changed in between. The 38 is the event's native scan
// code.
TEST_F(RemoteInputRouterTest, KeyEventsOfferEachResolvedKeyToGameStreamFirst) {
    const QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0);
    router.key(press);
    gameStream.takesInput = false;
    const QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, 0, 0);
    router.key(release);
    EXPECT_EQ(gameStream.offered, QStringList{"gs key s1 38 down"});
    EXPECT_EQ(viewer.sent, QStringList{"webrtc key 38 up"});
}

}  // namespace
}  // namespace lumaris::app
