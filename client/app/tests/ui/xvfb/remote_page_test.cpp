/*
 * Drives the remote session page in a window on a virtual X display and checks what it draws and
 * where its input goes. The fixture's tests push states into the fake viewer and connection of a
 * RemotePageWindow, then read the page back through its texts, pixels, focus and the calls the
 * fakes recorded. The two RemoteRouteTest tests build an AppContainer themselves, to cover the
 * page's exit handling and its place among the application's routes. Overlay texts are read
 * straight after a state is set, while sliding, focus changes and X input take effect later and
 * are polled with waitUntil.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "await_task.hpp"
#include "core/remote_view_transform.hpp"
#include "fake_clock.hpp"
#include "memory_preference_store.hpp"
#include "qt_printers.hpp"
#include "remote_page_window.hpp"
#include "screen_texts.hpp"
#include "ui/app_container.hpp"
#include "ui/lumaris_remote_app.hpp"
#include "ui/route_screens.hpp"
#include "ui/screens/file_browser_screen.hpp"
#include "ui/screens/remote_screen.hpp"
#include "ui/widgets/remote_video_view.hpp"
#include "x_keyboard.hpp"
#include "xvfb_display.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::textsOf;

// Stands in for a decoded video stream: every copy of the pixel buffer is the same picture, so the
// pixels a test samples do not depend on when the view asks for a frame.
class StillTexture final : public engine::Texture {
public:
    explicit StillTexture(QImage image) : image_(std::move(image)) {}
    // Returned by value, but QImage shares its data until someone writes to it, so no pixels are
    // copied here.
    QImage copyPixelBuffer() override { return image_; }

private:
    QImage image_;
};

// The remote page over scripted sessions, drawing still textures.
class RemotePageTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        // A fatal assertion inside show() only returns from show(). This wrapper makes it end
        // SetUp as well, so that no test runs on a window that did not open.
        ASSERT_NO_FATAL_FAILURE(window_.show());
    }

    // Declared before the window that is built from it: members are destroyed in reverse order, so
    // the registry outlives the page that draws from it.
    engine::TextureRegistry textures_;
    testing::RemotePageWindow window_{textures_};
};

// Runs every state through one and the same page, so each overlay also has to replace what the
// state before it left behind.
TEST_F(RemotePageTest, EachConnectionStateShowsItsOverlay) {
    // One row of the table: the two states to set and what the page must then show. The name
    // labels failures and becomes part of the screenshot's file name; the text must match one
    // shown text in full, line break included.
    struct Case {
        const char* name;
        RemoteViewerState viewer;
        RemoteConnectionState connection;
        QString text;
        bool copyButton;
    };
    // The overlay depends on both states together. A connected viewer still gets an overlay when
    // the connection says it is reconnecting, and a disconnected viewer shows an error once the
    // connection's phase is Failed. The last row must stay an error that can be retried, because
    // the clicks after the loop act on the state it leaves.
    const std::vector<Case> cases{
        {"connecting", {.status = RemoteSessionStatus::Connecting}, {}, "Connecting...", false},
        {"reconnecting", {.status = RemoteSessionStatus::Reconnecting}, {}, "Reconnecting...", false},
        {"picture stopped",
         {.status = RemoteSessionStatus::Connected},
         {.mode = RemoteTransportMode::GameStreamDirect,
          .phase = RemoteConnectionPhase::Connected,
          .isConnected = true,
          .reconnecting = true},
         "Reconnecting...\nThe picture from the host stopped",
         false},
        {"disconnected", {.status = RemoteSessionStatus::Disconnected}, {}, "Disconnected", false},
        {"failed",
         {.status = RemoteSessionStatus::Disconnected},
         {.phase = RemoteConnectionPhase::Failed, .errorMessage = QStringLiteral("The host did not answer")},
         "Connection Error\nThe host did not answer",
         true},
        {"long error",
         {.status = RemoteSessionStatus::Error,
          .errorMessage = QStringLiteral("The host stopped answering — tap to reconnect")},
         {},
         "Connection Error\nThe host stopped answering — tap to reconnect",
         true},
        {"retry",
         {.status = RemoteSessionStatus::Error, .errorMessage = QStringLiteral("Reconnection failed")},
         {},
         "Connection Error\nReconnection failed",
         true},
    };
    for (const Case& state : cases) {
        // Both states are set in every row, an empty one as the default, so that an error or a
        // phase from the previous row cannot linger. The texts are read only after the second
        // call, when the pair is complete.
        window_.connection.setState(state.connection);
        window_.viewer.setState(state.viewer);
        const QStringList texts = textsOf(window_.page());
        EXPECT_TRUE(texts.contains(state.text)) << state.name << ": " << texts.join(" | ").toStdString();
        // Comparing with the flag checks both directions: the button that copies the error must be
        // there for errors and absent for every other state.
        EXPECT_EQ(texts.contains("오류 내용 복사"), state.copyButton) << state.name;
        window_.saveScreenshot(QStringLiteral("remote_page_overlay_") + QString::fromLatin1(state.name));
        // A session that reconnects turns an orange spinner; one that connects, a white one.
        const QImage page = window_.page().grab().toImage();
        // Looks for one pixel of exactly this colour anywhere on the page. Blended edge pixels do
        // not count, so the shape needs at least one pixel of the pure colour.
        const auto shows = [&page](QRgb colour) {
            for (int y = 0; y < page.height(); ++y) {
                for (int x = 0; x < page.width(); ++x) {
                    if (page.pixel(x, y) == colour) return true;
                }
            }
            return false;
        };
        // True for two rows only, "reconnecting" and "picture stopped". "Reconnection failed" does
        // not match, since its text begins with "Connection Error", so an orange spinner left over
        // from an earlier row would fail here.
        EXPECT_EQ(shows(qRgb(255, 152, 0)), state.text.startsWith(u"Reconnecting")) << state.name;
        for (const QLabel* label : window_.page().findChildren<QLabel*>()) {
            if (label->isVisible() && label->text() == state.text) {
                // heightForWidth gives the height the wrapped text needs at the label's present
                // width. A label lower than that would hide its last lines, which the text
                // comparison above cannot notice.
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << state.name << ": cut off";
            }
        }
    }
    // The spent reconnect budget makes the whole overlay the retry target, and so does a GameStream
    // recovery that ended.
    QWidget* overlay = window_.page().findChild<QWidget*>(QStringLiteral("remoteConnectionOverlay"));
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->accessibleName(), "Retry connection");
    // The click is sent to the overlay itself, near its top left corner, to show that the retry
    // does not depend on hitting the message.
    QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(window_.viewer.retries, 1);
    // The second error has another message but must offer the same retry, so the count goes from 1
    // to 2.
    window_.viewer.setState({.status = RemoteSessionStatus::Error,
                             .errorMessage = QStringLiteral("The host stopped answering — tap to reconnect")});
    EXPECT_EQ(overlay->accessibleName(), "Retry connection");
    QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(window_.viewer.retries, 2);

    // The connection still has its default state from the last row, so the viewer's status alone
    // takes the overlay away.
    window_.viewer.setState({.status = RemoteSessionStatus::Connected});
    EXPECT_FALSE(overlay->isVisible());
}

// The session is connected but takes no input, so the banner has to appear without any error
// state.
TEST_F(RemotePageTest, AViewOnlyHostShowsTheBannerAndTheToolbarSlidesIn) {
    window_.viewer.setState({.status = RemoteSessionStatus::Connected, .remoteInputAvailable = false});
    EXPECT_TRUE(textsOf(window_.page()).contains("This host is available in view-only mode."));
    window_.saveScreenshot(QStringLiteral("remote_page_view_only"));

    window_.page().controller().toggleToolbar();
    // The toolbar slides, so its position is polled: y is 0 when it is fully in and -100 when it
    // is parked above the page's top edge.
    EXPECT_TRUE(testing::waitUntil([this] { return window_.page().toolbar().y() == 0; }));
    window_.saveScreenshot(QStringLiteral("remote_page_toolbar"));
    window_.page().controller().toggleToolbar();
    EXPECT_TRUE(testing::waitUntil([this] { return window_.page().toolbar().y() == -100; }));
}

TEST_F(RemotePageTest, DraggedFilesShowTheVeilAndAnUploadShowsItsProgress) {
    window_.viewer.setState({.status = RemoteSessionStatus::Connected});
    // The controller is called directly, because a drag from another application cannot be made
    // with QTest's mouse functions.
    window_.page().controller().dragEntered();
    EXPECT_TRUE(textsOf(window_.page()).contains("Drop files here\nto upload to the desktop"));
    window_.saveScreenshot(QStringLiteral("remote_page_drop_veil"));

    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("holiday.mov"));
    QFile file(path);
    // Opening for writing creates the file, so the dropped path exists on disk. It stays empty,
    // and the temporary directory removes it when the test ends.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    AsyncEvent upload;
    // The fake's upload waits on this event, which keeps the progress on screen long enough to be
    // read. It has to be in place before dropFiles starts the upload.
    window_.viewer.holdUploads = &upload;
    window_.page().controller().dropFiles({path});
    const QStringList texts = textsOf(window_.page());
    // Dropping the files must take the veil away by itself; no call here tells the page that the
    // drag has ended.
    EXPECT_FALSE(texts.contains("Drop files here\nto upload to the desktop"));
    EXPECT_TRUE(texts.contains("holiday.mov")) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains("50%   2 KB/s"));
    window_.saveScreenshot(QStringLiteral("remote_page_upload"));
    // Setting the event lets the held upload finish, and the next line reads the page without
    // waiting, so the progress has to vanish within this call.
    upload.set();
    EXPECT_FALSE(textsOf(window_.page()).contains("holiday.mov"));
}

// Uses plain colours, green for the picture and red for the cursor, so that a single pixel tells
// which of them, or the black bar, was drawn at a point.
TEST_F(RemotePageTest, TheGameStreamPictureIsFittedAndTheCursorDrawnAtThePointer) {
    QImage picture(1920, 1080, QImage::Format_RGB32);
    picture.fill(QColor(0, 200, 0));
    // The registry hands out a number, and the video surface below refers to the picture by that
    // number alone, together with its size.
    const qint64 texture = textures_.registerTexture(std::make_shared<StillTexture>(picture));
    window_.connection.setState({.mode = RemoteTransportMode::GameStreamDirect,
                                 .phase = RemoteConnectionPhase::Connected,
                                 .isConnected = true,
                                 .videoSurface = RemoteVideoSurface{texture, 1920, 1080}});
    QImage shape(32, 32, QImage::Format_RGBA8888);
    shape.fill(QColor(255, 0, 0));
    // At scale 2 the 32 by 32 shape covers 64 by 64 and its hotspot (4, 4) moves to (8, 8). With
    // the pointer at (300, 200) the overlay's corner is therefore at 300 - 8 = 292 and 200 - 8 =
    // 192.
    window_.viewer.setCursor(RemoteCursorFrame{.hotspot = {4, 4}, .image = shape, .scale = 2});

    RemoteVideoView& view = window_.page().videoView();
    QTest::mouseMove(&view, QPoint(300, 200));
    EXPECT_TRUE(testing::waitUntil([&view] { return view.cursorOverlayRect() == QRectF(292, 192, 64, 64); }));
    window_.saveScreenshot(QStringLiteral("remote_page_gamestream_cursor"));

    const QImage shown = view.grab().toImage();
    // The expected rectangle comes from the shared fitting function, so the samples below check
    // that the drawing agrees with it at whatever size the view has.
    const auto fitted = *RemoteViewTransform::fittedVideoRect(QSizeF(view.size()), {1920, 1080});
    // The offset from the centre keeps this sample clear of the cursor, which reaches only to
    // (356, 256).
    EXPECT_EQ(shown.pixelColor(fitted.center().toPoint() + QPoint(150, 100)), QColor(0, 200, 0));
    // Two pixels in from the picture's left edge and two from the view's top: the picture fills
    // the full height, so the bars are at the sides only.
    EXPECT_EQ(shown.pixelColor(QPoint(qRound(fitted.left()) + 2, 2)), QColor(0, 200, 0));
    // This point is inside the cursor's rectangle, 28 pixels right of and below its corner, so the
    // cursor has to be painted over the picture.
    EXPECT_EQ(shown.pixelColor(QPoint(320, 220)), QColor(255, 0, 0));
    // The view is a little wider than the picture: a bar of black on each side.
    ASSERT_GT(fitted.left(), 1.5);
    EXPECT_EQ(shown.pixelColor(QPoint(0, view.height() / 2)), QColor(Qt::black));
}

TEST_F(RemotePageTest, LosingKeyboardFocusReleasesHeldKeys) {
    window_.connection.takesInput = true;
    RemoteVideoView& view = window_.page().videoView();
    view.setFocus();
    ASSERT_TRUE(testing::waitUntil([&view] { return view.hasFocus(); }));
    QTest::keyPress(&view, Qt::Key_A);
    // Taken after the key press, so that only a release that follows from the loss of focus can
    // raise the count.
    const int before = window_.connection.releases;
    // A second widget in the same window takes the focus, so the view loses it while the window
    // itself stays active. The window owns the widget and deletes it.
    auto* other = new QLineEdit(&window_.root());
    other->show();
    other->setFocus();
    EXPECT_TRUE(testing::waitUntil([this, before] { return window_.connection.releases > before; }));
}

// A dead key is a key like any other: pressed and released, it reaches the host as the key it is,
// so that the host's own layout composes its accent; nothing here composes it into text first.
TEST_F(RemotePageTest, DeadKeysReachTheHostAsTheKeysTheyAre) {
    window_.viewer.setState({.status = RemoteSessionStatus::Connected});
    RemoteVideoView& view = window_.page().videoView();
    const testing::ScopedKeyboardLayout german(QStringLiteral("de"));
    ASSERT_TRUE(german.set());
    // xdotool's keys go to the window that has the X server's focus, so that is set first; --sync
    // waits until it has taken effect. The view then needs Qt's focus within that window.
    ASSERT_TRUE(testing::xdotool({"windowfocus", "--sync", QString::number(view.window()->winId())}));
    view.setFocus();
    ASSERT_TRUE(testing::waitUntil([&view] { return view.hasFocus(); }));

    // The German keyboard's ´ (dead_acute) and ^ (dead_circumflex), each followed by Space.
    ASSERT_TRUE(testing::xdotool({"key", "--delay", "20", "21", "65", "49", "65"}));
    // The numbers are the X key codes given to xdotool. Four keys make eight entries, a down and
    // an up for each; an accent composed on this side would drop or replace the entries for 21 or
    // 49.
    const testing::InputLog expected = {
        "webrtc key 21 down", "webrtc key 21 up", "webrtc key 65 down", "webrtc key 65 up",
        "webrtc key 49 down", "webrtc key 49 up", "webrtc key 65 down", "webrtc key 65 up",
    };
    // The wait ends at eight entries whatever they are, and the comparison after it then shows a
    // wrong or misplaced one in full.
    EXPECT_TRUE(testing::waitUntil([this, &expected] { return window_.viewer.sent.size() >= expected.size(); }, 5s));
    EXPECT_EQ(window_.viewer.sent, expected);
}

TEST_F(RemotePageTest, ANativeSecondaryPressIsTakenOverTheVideoAndRefusedOverTheToolbar) {
    window_.viewer.setState({.status = RemoteSessionStatus::Connected});
    RemoteVideoView& view = window_.page().videoView();
    // The handler is given positions in the window's coordinates, so the point in the view is
    // mapped to the window first.
    const QPointF inVideo = view.mapTo(view.window(), QPoint(500, 400));
    EXPECT_TRUE(view.handleNativeSecondaryMouseButton(inVideo, true).accepted);

    window_.page().controller().toggleToolbar();
    // The toolbar's position is mapped only once it has stopped at y 0; while it slides, the
    // mapped point could lie beside it.
    ASSERT_TRUE(testing::waitUntil([this] { return window_.page().toolbar().y() == 0; }));
    const QPointF onToolbar =
        window_.page().toolbar().mapTo(view.window(), QPoint(window_.page().toolbar().width() / 2, 10));
    EXPECT_FALSE(view.handleNativeSecondaryMouseButton(onToolbar, true).accepted);
    // A press taken over the video may end over the toolbar, and its release must still be
    // accepted or the button would stay down.
    EXPECT_TRUE(view.handleNativeSecondaryMouseButton(onToolbar, false).accepted) << "a release is never refused";
    // A point outside the window is refused too, although no toolbar covers it.
    EXPECT_FALSE(view.handleNativeSecondaryMouseButton({-5, -5}, true).accepted);
}

TEST_F(RemotePageTest, WhileTheSessionIsShownEveryKeyIsTheHostsEvenTheApplicationsShortcuts) {
    int quits = 0;
    auto* quit = new QAction(&window_.root());
    quit->setShortcut(QKeySequence::Quit);
    // With the application-wide context the shortcut would fire whichever widget has the focus, so
    // only the session's claim on the keys can hold it back.
    quit->setShortcutContext(Qt::ApplicationShortcut);
    window_.root().addAction(quit);
    QObject::connect(quit, &QAction::triggered, &window_.root(), [&quits] { ++quits; });
    window_.viewer.setState({.status = RemoteSessionStatus::Connected});
    RemoteVideoView& view = window_.page().videoView();
    view.setFocus();
    ASSERT_TRUE(testing::waitUntil([&view] { return view.hasFocus(); }));
    // Keys are sent to the window rather than to the view, so they pass through Qt's shortcut and
    // focus handling, which could otherwise take them first.
    QWindow* window = window_.root().windowHandle();

    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    // Tab and Backtab would normally move the focus to another widget; here they must reach the
    // host and leave the focus where it is.
    QTest::keyClick(window, Qt::Key_Tab);
    QTest::keyClick(window, Qt::Key_Backtab, Qt::ShiftModifier);
    QTest::keyClick(window, Qt::Key_Space);
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(view.hasFocus()) << "focus stays on the session";
    const QList<int> sent = window_.viewer.keysPressed;
    for (const int key : {int(Qt::Key_Q), int(Qt::Key_Tab), int(Qt::Key_Backtab), int(Qt::Key_Space)})
        EXPECT_TRUE(sent.contains(key)) << QKeySequence(key).toString().toStdString();

    // Without a session on screen the application's shortcuts work again.
    window_.viewer.setState({.status = RemoteSessionStatus::Reconnecting});
    // The same keys as before now trigger the action, which also proves that the zero above was
    // not due to a shortcut that never worked.
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
}

TEST_F(RemotePageTest, TheToggleCoversNoToolbarButtonAndTheHiddenToolbarTakesNoFocus) {
    window_.viewer.setState({.status = RemoteSessionStatus::Connected});
    RemoteScreen& page = window_.page();
    EXPECT_FALSE(page.toolbar().isVisible());
    page.controller().toggleToolbar();
    ASSERT_TRUE(testing::waitUntil([&page] { return page.toolbar().y() == 0; }));
    auto* toggle = page.findChild<QWidget*>(QStringLiteral("remoteToolbarToggle"));
    ASSERT_NE(toggle, nullptr);
    // Both the toggle and the buttons are mapped into the page's coordinates, since rectangles
    // relative to different parents cannot be compared.
    const QRect toggleArea(toggle->mapTo(&page, QPoint(0, 0)), toggle->size());
    int buttons = 0;
    for (QToolButton* button : page.toolbar().findChildren<QToolButton*>()) {
        // Hidden buttons take up no room on screen, and counting them would weaken the minimum
        // checked after the loop.
        if (!button->isVisible()) continue;
        ++buttons;
        EXPECT_FALSE(toggleArea.intersects(QRect(button->mapTo(&page, QPoint(0, 0)), button->size())))
            << button->toolTip().toStdString();
    }
    // Without this minimum the loop would also pass if it found no visible button at all.
    EXPECT_GE(buttons, 5);
    window_.saveScreenshot(QStringLiteral("remote_page_toolbar_beside_toggle"));

    page.controller().toggleToolbar();
    // Waits until the toolbar is really hidden, not just moved off the page: Qt skips hidden
    // widgets when Tab moves the focus, but not those that are merely out of sight.
    ASSERT_TRUE(testing::waitUntil([&page] { return !page.toolbar().isVisible(); }));
    RemoteVideoView& view = page.videoView();
    view.setFocus();
    QTest::keyClick(window_.root().windowHandle(), Qt::Key_Tab);
    EXPECT_TRUE(view.hasFocus());
}

TEST_F(RemotePageTest, EscapeLeavesASessionThatEndedInAnError) {
    RemoteVideoView& view = window_.page().videoView();
    view.setFocus();
    window_.viewer.setState({.status = RemoteSessionStatus::Reconnecting});
    QTest::keyClick(window_.root().windowHandle(), Qt::Key_Escape);
    EXPECT_TRUE(window_.locations.isEmpty()) << "a session on its way back is not left";

    window_.viewer.setState({.status = RemoteSessionStatus::Error, .errorMessage = QStringLiteral("Host went away")});
    QTest::keyClick(window_.root().windowHandle(), Qt::Key_Escape);
    // The list must hold exactly one entry, the home route, so Escape may leave the session only
    // once.
    EXPECT_TRUE(testing::waitUntil([this] { return window_.locations == QStringList{"/"}; }));
}

// The route's page as the application builds it while it has no session services: it opens,
// shows the session as disconnected, and a window close leaves it through the dispatcher.
TEST(RemoteRouteTest, OpensWithoutSessionServicesAndLeavesOnAWindowClose) {
    LUMARIS_REQUIRE_XVFB();
    testing::MemoryPreferenceStore store;
    testing::FakeClock clock;
    DesktopSessionExitDispatcher dispatcher(clock);
    LogService log(clock, {});
    // No remote sessions are passed in. The container is given the store, clock, log and
    // dispatcher declared above it, which are therefore destroyed after it.
    AppContainer container({.store = store, .clock = clock, .log = log, .exitDispatcher = &dispatcher});
    AuthNotifier auth(store, clock);
    Router router(auth, [](const QString&) {});
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    QWidget* page = makeRemoteScreen(container, router, QStringLiteral("abc"), &window);
    layout->addWidget(page);
    window.resize(800, 500);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(textsOf(*page).contains("Disconnected"));
    EXPECT_TRUE(dispatcher.requestExit());
    // The exit is requested through the dispatcher, and moving the clock by zero runs what is
    // already due without letting any time pass. Only then is the controller asked whether it is
    // leaving.
    clock.advance(0ms);
    EXPECT_TRUE(static_cast<RemoteScreen*>(page)->controller().exiting());
    // Deleted by hand, before the window would do it, so that the dispatcher can be checked
    // afterwards: the page must have taken its exit handler back.
    delete page;
    EXPECT_FALSE(dispatcher.hasExitHandler());
}

// The file manager opened over a session that is shown takes the keys from the session's view:
// Escape leaves it rather than reaching the host, and the session's view has the keys again.
TEST(RemoteRouteTest, EscapeLeavesTheFileManagerOverASessionWhichThenTakesTheKeysAgain) {
    LUMARIS_REQUIRE_XVFB();
    testing::FakeRemoteSessions sessions;
    // Set before the page exists, so that it finds a connected session as soon as it opens.
    sessions.viewer.current.status = RemoteSessionStatus::Connected;
    // The signed-in application's services reach for the service and the update site: on loopback,
    // where nothing answers.
    const QString nowhere = QStringLiteral("http://127.0.0.1:1");
    testing::MemoryPreferenceStore store;
    store.setValue(QStringLiteral("serverUrl"), nowhere);
    testing::FakeClock clock;
    DesktopSessionExitDispatcher dispatcher(clock);
    LogService log(clock, {});
    AppContainer container({.store = store,
                            .clock = clock,
                            .log = log,
                            .downloadSite = nowhere,
                            .remoteSessions = &sessions,
                            .exitDispatcher = &dispatcher});
    AuthNotifier& auth = container.authNotifier();
    // The user is signed in before the application is built, so that it starts with a session and
    // can open the routes used below.
    auth.setAuth({QStringLiteral("u1"), QStringLiteral("dev.user@example.com"), QStringLiteral("Dev"), {}},
                 QStringLiteral("access"), QStringLiteral("refresh"));
    auto app = std::make_unique<LumarisRemoteApp>(container, [](const QString&) {});
    app->resize(900, 560);
    app->show();
    app->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    app->router().go(QStringLiteral("/remote/s1"));
    // The cast yields null both when no such widget exists and when it has another type, and the
    // assertion below catches either.
    auto* page = dynamic_cast<RemoteScreen*>(app->findChild<QWidget*>(QStringLiteral("remoteScreen")));
    ASSERT_NE(page, nullptr);
    RemoteVideoView& view = page->videoView();
    // The test never gives the view the focus itself; opening the route has to do that.
    ASSERT_TRUE(testing::waitUntil([&view] { return view.hasFocus(); }));

    // The file manager is pushed on top of the session rather than replacing it, so the same page
    // and view are still there when Escape goes back.
    auto shown = app->router().push(QStringLiteral("/files/s1"));
    auto* files = app->findChild<FileBrowserScreen*>();
    ASSERT_NE(files, nullptr);
    ASSERT_TRUE(testing::waitUntil([files] { return files->isVisible(); }));
    EXPECT_FALSE(view.hasFocus());
    QTest::keyClick(app->windowHandle(), Qt::Key_Escape);
    EXPECT_TRUE(testing::waitUntil([&app] { return app->router().current().name == u"remote"; }))
        << "the file manager stays";
    // The fake records the keys the host would get, so this shows that Escape was used up by the
    // file manager while the session lay beneath it.
    EXPECT_FALSE(sessions.viewer.keysPressed.contains(int(Qt::Key_Escape))) << "Escape reached the host";
    EXPECT_TRUE(page->isVisible());
    EXPECT_TRUE(testing::waitUntil([&view] { return view.hasFocus(); }));
    QTest::keyClick(app->windowHandle(), Qt::Key_A);
    EXPECT_TRUE(sessions.viewer.keysPressed.contains(int(Qt::Key_A))) << "the session lost the keys";

    // The file manager's listing, which waits for a file channel that never opens, gives up.
    for (int second = 0; second < 30; ++second) {
        // The clock moves in single seconds with events handled in between, so that work resumed
        // by one step can set its next timer before the following step.
        clock.advance(1s);
        QCoreApplication::processEvents();
    }
    // The page waits for both sessions to disconnect as it is disposed.
    app.reset();
    // Set only after the application is gone, so that the disposal already waiting on these events
    // can go on. The fakes were declared first and outlive it.
    sessions.viewer.disconnected.set();
    sessions.connection.disconnected.set();
    // Gives the resumed work several rounds of the event loop to finish while the container, clock
    // and fakes it may use still exist.
    for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
}

}  // namespace
}  // namespace lumaris::app
