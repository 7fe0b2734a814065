#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "../remote_session_fakes.hpp"
#include "await_task.hpp"
#include "core/remote_view_transform.hpp"
#include "engine/binary_messenger.hpp"
#include "fake_clock.hpp"
#include "memory_preference_store.hpp"
#include "qt_printers.hpp"
#include "screen_texts.hpp"
#include "ui/absent_remote_controls.hpp"
#include "ui/app_container.hpp"
#include "ui/app_theme.hpp"
#include "ui/route_screens.hpp"
#include "ui/screens/remote_screen.hpp"
#include "ui/widgets/remote_video_view.hpp"
#include "xvfb_display.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnectionSession;
using testing::FakeViewerSession;
using testing::textsOf;

const ServiceUrlConfig kRemotePageUrls{.defaultBaseUrl = QStringLiteral("http://127.0.0.1:1")};

class StillTexture final : public engine::Texture {
public:
    explicit StillTexture(QImage image) : image_(std::move(image)) {}
    QImage copyPixelBuffer() override { return image_; }

private:
    QImage image_;
};

// The remote page over scripted sessions on the test's own X server, in a themed window; each
// state's picture is kept for a person to look at.
class RemotePageTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        root_ = std::make_unique<QWidget>();
        applyTheme(*root_, AppTheme::dark());
        auto* layout = new QVBoxLayout(root_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        page_ = new RemoteScreen(
            {
                .controller = {
                    .sessionId = QStringLiteral("s1"),
                    .session = {&viewer_, &connection_},
                    .clock = clock_,
                    .settings = settings_,
                    .messenger = messenger_.appSide(),
                    .go = [](const QString&) {},
                    .print = [](const QString&) {},
                },
                .toolbar = {connectionControls_, viewerControls_, settings_, clock_},
                .textures = &textures_,
            },
            root_.get());
        layout->addWidget(page_);
        root_->resize(1000, 560);
        root_->show();
        root_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(root_.get()));
    }

    void TearDown() override {
        if (root_) {
            root_.reset();
            viewer_.disconnected.set();
            connection_.disconnected.set();
            for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
        }
    }

    void saveScreenshot(const QString& name) {
        QTest::qWait(50);
        ASSERT_TRUE(QDir().mkpath(QStringLiteral(LUMARIS_SCREENSHOT_DIR)));
        const QString path = QStringLiteral(LUMARIS_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
        EXPECT_TRUE(root_->grab().save(path)) << path.toStdString();
    }

    testing::FakeClock clock_;
    testing::MemoryPreferenceStore store_;
    SettingsNotifier settings_{store_, kRemotePageUrls};
    FakeViewerSession viewer_;
    FakeConnectionSession connection_;
    AbsentConnectionControls connectionControls_;
    AbsentViewerControls viewerControls_;
    engine::EngineMessenger messenger_;
    engine::TextureRegistry textures_;
    std::unique_ptr<QWidget> root_;
    RemoteScreen* page_ = nullptr;
};

TEST_F(RemotePageTest, EachConnectionStateShowsItsOverlay) {
    struct Case {
        const char* name;
        RemoteViewerState viewer;
        RemoteConnectionState connection;
        QString text;
        bool copyButton;
    };
    const std::vector<Case> cases{
        {"connecting", {.status = RemoteSessionStatus::Connecting}, {}, "Connecting...", false},
        {"reconnecting", {.status = RemoteSessionStatus::Reconnecting}, {}, "Reconnecting...", false},
        {"disconnected", {.status = RemoteSessionStatus::Disconnected}, {}, "Disconnected", false},
        {"failed",
         {.status = RemoteSessionStatus::Disconnected},
         {.phase = RemoteConnectionPhase::Failed, .errorMessage = QStringLiteral("The host did not answer")},
         "Connection Error\nThe host did not answer",
         true},
        {"retry",
         {.status = RemoteSessionStatus::Error, .errorMessage = QStringLiteral("Reconnection failed")},
         {},
         "Connection Error\nReconnection failed",
         true},
    };
    for (const Case& state : cases) {
        connection_.setState(state.connection);
        viewer_.setState(state.viewer);
        const QStringList texts = textsOf(*page_);
        EXPECT_TRUE(texts.contains(state.text)) << state.name << ": " << texts.join(" | ").toStdString();
        EXPECT_EQ(texts.contains("오류 내용 복사"), state.copyButton) << state.name;
        saveScreenshot(QStringLiteral("remote_page_overlay_") + QString::fromLatin1(state.name));
    }
    // The spent reconnect budget makes the whole overlay the retry target.
    QWidget* overlay = page_->findChild<QWidget*>(QStringLiteral("remoteConnectionOverlay"));
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->accessibleName(), "Retry connection");
    QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(viewer_.retries, 1);

    viewer_.setState({.status = RemoteSessionStatus::Connected});
    EXPECT_FALSE(overlay->isVisible());
}

TEST_F(RemotePageTest, AViewOnlyHostShowsTheBannerAndTheToolbarSlidesIn) {
    viewer_.setState({.status = RemoteSessionStatus::Connected, .remoteInputAvailable = false});
    EXPECT_TRUE(textsOf(*page_).contains("This host is available in view-only mode."));
    saveScreenshot(QStringLiteral("remote_page_view_only"));

    page_->controller().toggleToolbar();
    EXPECT_TRUE(testing::waitUntil([this] { return page_->toolbar().y() == 0; }));
    saveScreenshot(QStringLiteral("remote_page_toolbar"));
    page_->controller().toggleToolbar();
    EXPECT_TRUE(testing::waitUntil([this] { return page_->toolbar().y() == -100; }));
}

TEST_F(RemotePageTest, DraggedFilesShowTheVeilAndAnUploadShowsItsProgress) {
    viewer_.setState({.status = RemoteSessionStatus::Connected});
    page_->controller().dragEntered();
    EXPECT_TRUE(textsOf(*page_).contains("Drop files here\nto upload to the desktop"));
    saveScreenshot(QStringLiteral("remote_page_drop_veil"));

    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("holiday.mov"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    AsyncEvent upload;
    viewer_.holdUploads = &upload;
    page_->controller().dropFiles({path});
    const QStringList texts = textsOf(*page_);
    EXPECT_FALSE(texts.contains("Drop files here\nto upload to the desktop"));
    EXPECT_TRUE(texts.contains("holiday.mov")) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains("50%   2 KB/s"));
    saveScreenshot(QStringLiteral("remote_page_upload"));
    upload.set();
    EXPECT_FALSE(textsOf(*page_).contains("holiday.mov"));
}

TEST_F(RemotePageTest, TheGameStreamPictureIsFittedAndTheCursorDrawnAtThePointer) {
    QImage picture(1920, 1080, QImage::Format_RGB32);
    picture.fill(QColor(0, 200, 0));
    const qint64 texture = textures_.registerTexture(std::make_shared<StillTexture>(picture));
    connection_.setState({.mode = RemoteTransportMode::GameStreamDirect,
                          .phase = RemoteConnectionPhase::Connected,
                          .isConnected = true,
                          .videoSurface = RemoteVideoSurface{texture, 1920, 1080}});
    QImage shape(32, 32, QImage::Format_RGBA8888);
    shape.fill(QColor(255, 0, 0));
    viewer_.setCursor(RemoteCursorFrame{.hotspot = {4, 4}, .image = shape, .scale = 2});

    RemoteVideoView& view = page_->videoView();
    QTest::mouseMove(&view, QPoint(300, 200));
    EXPECT_TRUE(testing::waitUntil([&view] { return view.cursorOverlayRect() == QRectF(292, 192, 64, 64); }));
    saveScreenshot(QStringLiteral("remote_page_gamestream_cursor"));

    const QImage shown = view.grab().toImage();
    const auto fitted = *RemoteViewTransform::fittedVideoRect(QSizeF(view.size()), {1920, 1080});
    EXPECT_EQ(shown.pixelColor(fitted.center().toPoint() + QPoint(150, 100)), QColor(0, 200, 0));
    EXPECT_EQ(shown.pixelColor(QPoint(qRound(fitted.left()) + 2, 2)), QColor(0, 200, 0));
    EXPECT_EQ(shown.pixelColor(QPoint(320, 220)), QColor(255, 0, 0));
    // The view is a little wider than the picture: a bar of black on each side.
    ASSERT_GT(fitted.left(), 1.5);
    EXPECT_EQ(shown.pixelColor(QPoint(0, view.height() / 2)), QColor(Qt::black));
}

TEST_F(RemotePageTest, LosingKeyboardFocusReleasesHeldKeys) {
    connection_.takesInput = true;
    RemoteVideoView& view = page_->videoView();
    view.setFocus();
    ASSERT_TRUE(testing::waitUntil([&view] { return view.hasFocus(); }));
    QTest::keyPress(&view, Qt::Key_A);
    const int before = connection_.releases;
    auto* other = new QLineEdit(root_.get());
    other->show();
    other->setFocus();
    EXPECT_TRUE(testing::waitUntil([this, before] { return connection_.releases > before; }));
}

TEST_F(RemotePageTest, ANativeSecondaryPressIsTakenOverTheVideoAndRefusedOverTheToolbar) {
    viewer_.setState({.status = RemoteSessionStatus::Connected});
    RemoteVideoView& view = page_->videoView();
    const QPointF inVideo = view.mapTo(view.window(), QPoint(500, 400));
    EXPECT_TRUE(view.handleNativeSecondaryMouseButton(inVideo, true).accepted);

    page_->controller().toggleToolbar();
    ASSERT_TRUE(testing::waitUntil([this] { return page_->toolbar().y() == 0; }));
    const QPointF onToolbar = page_->toolbar().mapTo(view.window(), QPoint(page_->toolbar().width() / 2, 10));
    EXPECT_FALSE(view.handleNativeSecondaryMouseButton(onToolbar, true).accepted);
    EXPECT_TRUE(view.handleNativeSecondaryMouseButton(onToolbar, false).accepted) << "a release is never refused";
    EXPECT_FALSE(view.handleNativeSecondaryMouseButton({-5, -5}, true).accepted);
}

// The route's page as the application builds it while it has no session services: it opens,
// shows the session as disconnected, and a window close leaves it through the dispatcher.
TEST(RemoteRouteTest, OpensWithoutSessionServicesAndLeavesOnAWindowClose) {
    LUMARIS_REQUIRE_XVFB();
    testing::MemoryPreferenceStore store;
    testing::FakeClock clock;
    DesktopSessionExitDispatcher dispatcher(clock);
    AppContainer container({.store = store, .clock = clock, .exitDispatcher = &dispatcher});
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
    clock.advance(0ms);
    EXPECT_TRUE(static_cast<RemoteScreen*>(page)->controller().exiting());
    delete page;
    EXPECT_FALSE(dispatcher.hasExitHandler());
}

}  // namespace
}  // namespace lumaris::app
