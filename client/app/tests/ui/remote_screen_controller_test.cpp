/*
 * Follows the remote page's controller from construction to disposal over scripted sessions.
 * Building it registers it for window closes, start() connects and begins passing on gamepads,
 * disconnect() leaves the page, and destroying it ends whatever is still open. The fakes count
 * connects, releases and disconnects, which shows that leaving and disposal don't repeat each
 * other's work. Channel calls need event loop turns and timed steps need the fake clock, so tests
 * process events or advance time before they check.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "await_task.hpp"
#include "engine/binary_messenger.hpp"
#include "fake_clock.hpp"
#include "memory_preference_store.hpp"
#include "qt_printers.hpp"
#include "remote_session_fakes.hpp"
#include "ui/remote_screen_controller.hpp"
#include "ui/screen_awake_service.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeConnectionSession;
using testing::FakeViewerSession;

// A loopback address, so a request made through these settings could not leave the machine.
const ServiceUrlConfig kRemoteControllerUrls{.defaultBaseUrl = QStringLiteral("http://127.0.0.1:1")};

// The page's logic over scripted sessions, with the program's side of the hook channel recorded.
class RemoteScreenControllerTest : public ::testing::Test {
protected:
    RemoteScreenControllerTest() {
        // The service keeps its last request in static state that outlives a test; without the
        // reset a test could read the request of the one before.
        ScreenAwakeService::resetForTesting();
        hook.setMethodCallHandler([this](engine::MethodCall call, engine::MethodReply reply) {
            // Method and flag are joined to one text such as "setActive true". An argument that is
            // no bool reads as false.
            hookCalls << QString::fromStdString(call.method) + (call.arguments.asBool().value_or(false)
                                                                    ? QStringLiteral(" true")
                                                                    : QStringLiteral(" false"));
            reply.success();
        });
    }

    ~RemoteScreenControllerTest() override {
        // The controller goes while the sessions and the channel still exist, because its disposal
        // calls them and the event turns below finish what it started.
        controller.reset();
        // Whatever disconnect is still waiting ends with the test.
        viewer.disconnected.set();
        connection.disconnected.set();
        // The hook and display calls still in flight get their answers.
        for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
    }

    // Calling this again builds the new controller before the old one is destroyed, so for a
    // moment both work on the same fakes. Fields that steer construction or start, such as
    // managesSessions, are set before the call.
    void make(bool monitorWindow = false, std::function<bool()> applicationEnding = {}) {
        controller = std::make_unique<RemoteScreenController>(RemoteScreenController::Parts{
            .sessionId = QStringLiteral("s1"),
            .session = {&viewer, &connection, &gamepadSource},
            .clock = clock,
            .settings = settings,
            .exitDispatcher = &dispatcher,
            .messenger = messenger.appSide(),
            .monitorWindow = monitorWindow,
            .go = [this](const QString& location) { locations << location; },
            .exitProcess = [this](int status) { exits.push_back(status); },
            .applicationEnding = std::move(applicationEnding),
            .print = [this](const QString& line) { printed << line; },
        });
    }

    FakeClock clock;
    testing::MemoryPreferenceStore store;
    SettingsNotifier settings{store, kRemoteControllerUrls};
    DesktopSessionExitDispatcher dispatcher{clock};
    FakeViewerSession viewer;
    FakeConnectionSession connection;
    GamepadEventSource gamepadSource;
    engine::EngineMessenger messenger;
    engine::MethodChannel hook{"lumaris_remote/keyboard_hook", messenger.hostSide()};
    QStringList hookCalls;
    QStringList locations;
    QStringList printed;
    // The statuses asked for are collected here instead of ending the test process.
    std::vector<int> exits;
    // Declared last because it refers to nearly everything above.
    std::unique_ptr<RemoteScreenController> controller;
};

TEST_F(RemoteScreenControllerTest, StartingConnectsTheViewerSessionUnlessGameStreamOwnsIt) {
    make();
    testing::waitWithin(controller->start());
    EXPECT_EQ(viewer.connects, 1);
    // The hook call travels through the messenger and may arrive after start() has finished, hence
    // the wait.
    EXPECT_TRUE(testing::waitUntil([this] { return hookCalls.contains("setActive true"); }));

    connection.managesSessions = true;
    make();
    testing::waitWithin(controller->start());
    // Still 1 from the first controller: the second one left WebRTC alone.
    EXPECT_EQ(viewer.connects, 1);
    EXPECT_TRUE(
        printed.contains("[RemoteScreen] GameStream owns initial transport; deferring WebRTC until explicit fallback"));
}

// The press after the start goes to the viewer, which first hears that the pad is connected. Once
// GameStream takes input, the release goes there instead, since each event chooses its session
// anew.
TEST_F(RemoteScreenControllerTest, GamepadsGoToGameStreamFirstFromTheStartUntilThePageIsDisposed) {
    const auto press = [this](bool pressed) {
        Q_EMIT gamepadSource.gamepadEvent({.gamepadId = QStringLiteral("pad"),
                                           .button = true,
                                           .key = QStringLiteral("a"),
                                           .value = pressed ? 1.0 : 0.0});
    };
    make();
    press(true);
    EXPECT_TRUE(viewer.sent.isEmpty()) << "nothing before the page started";

    testing::waitWithin(controller->start());
    press(true);
    connection.takesInput = true;
    press(false);
    // The service assigns a number to each pad id, so the expected texts ask for it rather than
    // assume a value.
    const int pad = GamepadService::gamepadNumber(QStringLiteral("pad"));
    EXPECT_EQ(viewer.sent.filter("gamepad"), (QStringList{QStringLiteral("webrtc gamepad %1 connected").arg(pad),
                                                          QStringLiteral("webrtc gamepad %1 button").arg(pad)}));
    EXPECT_EQ(connection.offered, QStringList{QStringLiteral("gs gamepad %1 button").arg(pad)});

    // Disposal reports the pad as disconnected, so the host isn't left with a pad that nobody
    // moves. With the button event that makes two messages, and the later press adds none.
    controller.reset();
    EXPECT_EQ(connection.offered.last(), QStringLiteral("gs gamepad %1 disconnected").arg(pad));
    press(true);
    EXPECT_EQ(connection.offered.size(), 2) << "nothing after the page went";
}

// The missing file is skipped without a notice of its own, so the one notice belongs to the file
// that was uploaded.
TEST_F(RemoteScreenControllerTest, DroppingTwoFilesOfWhichTheFirstIsMissingUploadsTheSecond) {
    make();
    QTemporaryDir directory;
    const QString present = directory.filePath(QStringLiteral("notes.txt"));
    QFile file(present);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("hello");
    file.close();
    QSignalSpy notices(controller.get(), &RemoteScreenController::noticeRequested);
    std::vector<bool> uploadingSeen;
    // The uploading flag is off again by the time dropFiles() ends, so it is sampled at each state
    // change; at least one sample must be true.
    QObject::connect(controller.get(), &RemoteScreenController::stateChanged,
                     [this, &uploadingSeen] { uploadingSeen.push_back(controller->state().isUploading); });

    controller->dragEntered();
    EXPECT_TRUE(controller->state().isDraggingFiles);
    testing::waitWithin(controller->dropFiles({directory.filePath(QStringLiteral("gone.txt")), present}));

    EXPECT_EQ(viewer.uploads, QStringList{present});
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0][0].toString(), "notes.txt uploaded");
    EXPECT_FALSE(controller->state().isUploading);
    EXPECT_FALSE(controller->state().isDraggingFiles);
    EXPECT_NE(std::find(uploadingSeen.begin(), uploadingSeen.end(), true), uploadingSeen.end());
}

// The transport comes before the files: its failure gives one notice for the whole drop, and no
// path reaches the upload.
TEST_F(RemoteScreenControllerTest, AFailedFileTransportIsReportedAndNothingUploads) {
    make();
    viewer.fileTransportError = QStringLiteral("channel closed");
    QSignalSpy notices(controller.get(), &RemoteScreenController::noticeRequested);
    testing::waitWithin(controller->dropFiles({QStringLiteral("/etc/hostname")}));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0][0].toString(), "File transport failed: channel closed");
    EXPECT_TRUE(viewer.uploads.isEmpty());
}

// Both closes are answered with true, meaning the page handles them, and the explicit disconnect()
// makes a third attempt to leave. Still there is one change of location, one release and one
// viewer disconnect.
TEST_F(RemoteScreenControllerTest, TwoWindowClosesLeaveOnceAndDisposalDoesNotDisconnectTheViewerAgain) {
    make();
    EXPECT_TRUE(dispatcher.requestExit());
    EXPECT_TRUE(dispatcher.requestExit());
    // No time passes; this lets work that is already due run.
    clock.advance(0ms);
    controller->disconnect();
    EXPECT_EQ(locations, QStringList{"/"});
    EXPECT_EQ(viewer.disconnects, 1);
    EXPECT_EQ(connection.releases, 1);
    controller.reset();
    EXPECT_EQ(viewer.disconnects, 1);
    EXPECT_EQ(connection.disconnects, 1) << "disposal always ends the connection";
    // Disposal took the page's handler out of the dispatcher, so nobody claims this close.
    EXPECT_FALSE(dispatcher.requestExit());
}

// Neither start() nor disconnect() was called here, so both disconnects come from disposal alone.
TEST_F(RemoteScreenControllerTest, DisposingWithoutAnExitDisconnectsBoth) {
    make();
    controller.reset();
    EXPECT_EQ(viewer.disconnects, 1);
    EXPECT_EQ(connection.disconnects, 1);
}

// As the application ends no event loop runs again: what disposal started then would never end,
// so it only tells the host.
TEST_F(RemoteScreenControllerTest, DisposingAsTheApplicationEndsTellsTheHostAndStartsNothing) {
    // Captured by reference and switched after construction, so the controller has to ask at
    // disposal and can't rely on an earlier answer.
    bool ending = false;
    make(false, [&ending] { return ending; });
    // Hook calls made while building must arrive before the list is copied, or they would look
    // like calls made by the disposal.
    for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
    const QStringList hookedBefore = hookCalls;
    ending = true;
    controller.reset();
    EXPECT_EQ(connection.releases, 1) << "held input is released";
    EXPECT_EQ(viewer.disconnects, 0);
    EXPECT_EQ(connection.disconnects, 0);
    EXPECT_EQ(viewer.sessionEnds, 1) << "the host hears at once that the session ends";
    EXPECT_EQ(connection.sessionEnds, 1);
    // A call started by the disposal would arrive only now; without these turns the comparison
    // would prove nothing.
    for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
    EXPECT_EQ(hookCalls, hookedBefore) << "no hook call was started";
}

// The page that follows the controller is being torn down with it: redrawing it crashed the
// program when it quit with a remote page open.
TEST_F(RemoteScreenControllerTest, DisposalRedrawsNothingWhileTheConnectionPublishesItsEndState) {
    make();
    connection.stateOnDisconnect = RemoteConnectionState{};
    // The spy starts after make(), so it counts signals from the disposal alone.
    QSignalSpy redraws(controller.get(), &RemoteScreenController::stateChanged);
    controller.reset();
    // Shows that the disconnect did run, so the missing redraws aren't due to a skipped step.
    EXPECT_EQ(connection.disconnects, 1);
    EXPECT_EQ(redraws.count(), 0);
}

// A monitor window has no page to return to, so leaving ends the process with status 0 and changes
// no location. Both sessions are told to disconnect at once, and the exit waits for the slower
// one.
TEST_F(RemoteScreenControllerTest, LeavingAMonitorWindowEndsTheProcessOnceBothSessionsAreDisconnected) {
    make(true);
    controller->disconnect();
    EXPECT_EQ(viewer.disconnects, 1);
    EXPECT_EQ(connection.disconnects, 1);
    // Stays below the three second limit, so the later exit can come only from the finished
    // disconnects.
    clock.advance(2s);
    EXPECT_TRUE(exits.empty());
    viewer.disconnected.set();
    EXPECT_TRUE(exits.empty()) << "the connection is still going";
    connection.disconnected.set();
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(locations.isEmpty());
}

// Neither disconnect finishes here, so the limit alone ends the process: nothing at 2999 ms, the
// exit at 3000 ms.
TEST_F(RemoteScreenControllerTest, LeavingAMonitorWindowEndsTheProcessAfterThreeSecondsAtMost) {
    make(true);
    controller->disconnect();
    clock.advance(2999ms);
    EXPECT_TRUE(exits.empty());
    clock.advance(1ms);
    EXPECT_EQ(exits, std::vector<int>{0});
}

// Losing focus and an explicit release each release the input; the second isn't skipped because
// the first already did it.
TEST_F(RemoteScreenControllerTest, FocusLossAndTheBackgroundReleaseHeldGameStreamInput) {
    make();
    controller->applicationActiveChanged(false);
    controller->releaseRemoteInput();
    EXPECT_EQ(connection.releases, 2);
}

// No native side answers the awake call in this fixture, so the failure is only printed. The
// request is remembered all the same, which is why lastRequested() can be checked.
TEST_F(RemoteScreenControllerTest, TheDisplayIsKeptAwakeWhileThePageIsShownAndReleasedWhenItLeaves) {
    make();
    EXPECT_TRUE(testing::waitUntil([] { return ScreenAwakeService::lastRequested() == true; }));
    EXPECT_TRUE(
        testing::waitUntil([this] { return printed.contains("[ScreenAwake] Native implementation is unavailable"); }));
    controller->disconnect();
    // False and not empty: leaving must ask for the release, not merely forget the earlier
    // request.
    EXPECT_EQ(ScreenAwakeService::lastRequested(), false);
}

// Both states have the status Error; the message alone tells them apart. Only "Reconnection
// failed" allows a retry, so changing that text where it is produced would leave the overlay's
// retry without effect.
TEST_F(RemoteScreenControllerTest, TheOverlayRetriesOnlyAfterTheReconnectBudgetRanOut) {
    make();
    viewer.setState({.status = RemoteSessionStatus::Error, .errorMessage = QStringLiteral("ICE failed")});
    controller->retryConnection();
    EXPECT_EQ(viewer.retries, 0);
    viewer.setState({.status = RemoteSessionStatus::Error, .errorMessage = QStringLiteral("Reconnection failed")});
    controller->retryConnection();
    EXPECT_EQ(viewer.retries, 1);
}

}  // namespace
}  // namespace lumaris::app
