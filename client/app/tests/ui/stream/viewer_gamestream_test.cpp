/*
 * Takes one viewer through connecting, showing a picture and leaving, with the native host and
 * decoder at work and signaling played by a harness. SetUp starts the host over a JSON bridge,
 * keeps the port and certificate digest it answers with, ties the viewer services and the
 * container together and registers the viewer. The test then has the host issue a launch grant,
 * gives it to the connection manager as a DeviceInfo and reads pixels off the page. Connecting and
 * leaving are asynchronous, so they are polled while the harness's clock is driven. TearDown takes
 * down page, connection, services, container and host in that order.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

#include "await_task.hpp"
#include "bundled_receiver_video_platform.hpp"
#include "core/remote_view_transform.hpp"
#include "drive_clock.hpp"
#include "engine/engine_host.hpp"
#include "gamestream_audio_platform.hpp"
#include "gamestream_video_platform.hpp"
#include "macos_gamestream_audio_plugin.hpp"
#include "macos_gamestream_video_plugin.hpp"
#include "native_host_bridge.hpp"
#include "qt_printers.hpp"
#include "signaling_harness.hpp"
#include "task_probe.hpp"
#include "ui/app_container.hpp"
#include "ui/app_theme.hpp"
#include "ui/route_screens.hpp"
#include "ui/router.hpp"
#include "ui/screens/remote_screen.hpp"
#include "ui/viewer_services.hpp"
#include "ui/widgets/remote_video_view.hpp"
#include "xvfb_display.hpp"

// The viewer as the program composes it, on the GameStream path: the real native host streams its
// synthetic display to the connection manager's session, the program's own native receiver reads
// it and the program's decoder draws it into an engine texture, and the remote page shows it.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;

// Both ids go into the grant request and again into the DeviceInfo built from the grant, so the
// two name the same pair.
const QString kStreamViewer = QStringLiteral("viewer-composed");
const QString kStreamHost = QStringLiteral("host-composed");

class ViewerGameStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        ASSERT_TRUE(bridge().isOpen()) << "the built native library";
        const QJsonObject started = bridge().call(QStringLiteral("start"), {{"server_name", "Composed Mac"}});
        ASSERT_TRUE(started.value(u"success").toBool()) << started.value(u"error").toString().toStdString();
        pin = started.value(u"certificate_sha256").toString();
        const QString address = started.value(u"addresses").toArray().first().toString();
        // The port is what follows the last colon, so colons inside the host part do no harm: in
        // "host:4321" the colon is at 4 and mid(5) gives 4321. An empty address list ends as port
        // 0.
        httpsPort = address.mid(address.lastIndexOf(u':') + 1).toInt();

        ASSERT_TRUE(harness.start());
        // Stored before the container exists, so whatever it reads from this store while being
        // built already has these values.
        for (const auto& [key, value] :
             {std::pair<QString, QVariant>{"streamResolution", "480p"}, {"streamFps", 30}, {"bitrate", 4000}}) {
            harness.store->setValue(key, value);
        }
        ASSERT_TRUE(native.initialize());
        // The services come first because the container takes them as its connector and as its
        // remote sessions; attach() below closes the circle once there is a container to give
        // them.
        viewer = std::make_unique<ViewerServices>(
            ViewerServicesParts{.native = &native, .nativeLibraryPath = QStringLiteral(LUMARIS_NATIVE_LIBRARY_PATH)});
        container = std::make_unique<AppContainer>(AppContainer::Parts{.store = *harness.store,
                                                                       .clock = harness.clock,
                                                                       .log = harness.log,
                                                                       .connector = viewer.get(),
                                                                       .remoteSessions = viewer.get(),
                                                                       .messenger = engineHost.appMessenger(),
                                                                       .textures = &engineHost.textureRegistry()});
        viewer->attach(*container);
        // Signaling is joined only after the stored sign-in has produced an access token.
        ASSERT_TRUE(testing::waitUntil([&] { return container->authNotifier().state().accessToken.has_value(); }));
        ASSERT_TRUE(harness.connect(container->signaling()));
        ASSERT_TRUE(harness.registerViewer(container->signaling()));
    }

    void TearDown() override {
        // Already empty after a complete test. When an ASSERT ended the test early, the page must
        // still go before the services and the container it was built on.
        window.reset();
        // TearDown also runs when SetUp stopped half way, and then there may be no services to
        // disconnect.
        if (viewer) {
            const testing::TaskProbe<void> down(viewer->manager().disconnect());
            EXPECT_TRUE(testing::driveFor(
                harness.clock, [&] { return down.settled(); }, 10s));
        }
        // The container holds plain pointers to the services. Left to member destruction the order
        // would be the other way round, as the container is declared later.
        viewer.reset();
        container.reset();
        bridge().call(QStringLiteral("stop"));
    }

    static const testing::NativeHostBridge& bridge() { return testing::nativeHostBridge(); }

    // A launch grant of the host for this viewer, as direct connect hands it to the manager.
    DeviceInfo target() {
        const QJsonObject grant =
            bridge().call(QStringLiteral("authorize"), {{"viewer_id", kStreamViewer}, {"host_id", kStreamHost}});
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a
        // function that returns a DeviceInfo. A refused grant is reported here with its JSON, and
        // the function still returns.
        EXPECT_TRUE(grant.value(u"success").toBool()) << QJsonDocument(grant).toJson().toStdString();
        // Port and certificate digest come from the host's start answer, token and expiry from the
        // grant. Designated initializers have to follow the order in which DeviceInfo declares its
        // fields.
        return {.deviceId = QStringLiteral("device-composed"),
                .codec = QStringLiteral("h264"),
                .hostClientId = kStreamHost,
                .localIp = QStringLiteral("127.0.0.1"),
                .localPort = httpsPort,
                .viewerClientId = kStreamViewer,
                .gameStreamHostId = kStreamHost,
                .gameStreamSignalingSessionId = QStringLiteral("session-composed"),
                .gameStreamLaunchToken = SecretText(grant.value(u"launch_token").toString()),
                .gameStreamLaunchExpiresAtMs = grant.value(u"expires_at_ms").toInteger(),
                .gameStreamCertificateSha256 = pin};
    }

    testing::SignalingHarness harness;
    // Declared before both plugins: they register with its plugin registry while the fixture is
    // being constructed, and they are destroyed before it.
    engine::EngineHost engineHost{engine::EngineProject()};
    std::unique_ptr<program::MacOSGameStreamVideoPlugin> videoPlugin =
        program::MacOSGameStreamVideoPlugin::registerWith(
            engineHost.pluginRegistry().registrarForPlugin("MacOSGameStreamVideoPlugin"),
            testing::bundledReceiverVideoPlatform());
    std::shared_ptr<program::MacOSGameStreamAudioPlugin> audioPlugin =
        program::MacOSGameStreamAudioPlugin::registerWith(
            engineHost.pluginRegistry().registrarForPlugin("MacOSGameStreamAudioPlugin"),
            program::systemGameStreamAudioPlatform());
    // Has to outlive the services, which keep working with the pointer SetUp gives them; being
    // declared earlier, it is destroyed later.
    NativeBridge native{QStringLiteral(LUMARIS_NATIVE_LIBRARY_PATH)};
    std::unique_ptr<ViewerServices> viewer;
    std::unique_ptr<AppContainer> container;
    std::unique_ptr<Router> router;
    std::unique_ptr<QWidget> window;
    QString pin;
    int httpsPort = 0;
};

TEST_F(ViewerGameStreamTest, TheRemotePageShowsTheCommittedStreamAndLeavingEndsTheConnection) {
    const testing::TaskProbe<bool> connected(viewer->manager().connect(target(), ConnectionMode::GameStreamDirect));
    // Settled means finished, not succeeded; the result is checked separately so that a refusal
    // prints the manager's own message.
    ASSERT_TRUE(testing::driveFor(
        harness.clock, [&] { return connected.settled(); }, 25s));
    ASSERT_TRUE(connected.value()) << viewer->manager().state().errorMessage.value_or(QString()).toStdString();
    ASSERT_EQ(viewer->manager().state().phase, ConnectionPhase::GameStreamConnected);
    // The program has its native receiver, so the stream never passed through App: the receiver's
    // first progress reached the session before the first picture did.
    EXPECT_EQ(harness.logLines().filter(QStringLiteral("GameStream video transport: native UDP/FEC/decoder")).size(),
              1);

    window = std::make_unique<QWidget>();
    applyTheme(*window, AppTheme::dark());
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    router = std::make_unique<Router>(container->authNotifier(), [](const QString&) {});
    // The cast is unchecked and relies on makeRemoteScreen building a RemoteScreen. The window
    // owns the page as its parent, so this pointer ends with window.reset().
    auto* page = static_cast<RemoteScreen*>(makeRemoteScreen(*container, *router, kStreamHost, window.get()));
    layout->addWidget(page);
    window->resize(1200, 450);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    RemoteScreenController& controller = page->controller();
    EXPECT_FALSE(controller.state().overlay.has_value()) << "a committed stream shows no overlay";
    EXPECT_EQ(controller.state().connection.gameStreamMediaLabel, "H264 / libavcodec (SW)");
    ASSERT_TRUE(controller.state().connection.videoSurface.has_value());
    // A copy, because the controller's state may be replaced while the clock is driven below.
    const RemoteVideoSurface surface = *controller.state().connection.videoSurface;
    // The condition is never true, so this drives the full 1.5 seconds and gives decoded pictures
    // time to reach the page. The result is ignored for that reason.
    testing::driveFor(
        harness.clock, [] { return false; }, 1500ms);

    // Across the middle row: black beside the fitted picture; inside, the synthetic display's grey.
    RemoteVideoView& view = page->videoView();
    // Grabbed from the view, not the window, so that pixel positions and the fitted rectangle
    // share one origin.
    const QImage shown = view.grab().toImage();
    ASSERT_TRUE(QDir().mkpath(QStringLiteral(LUMARIS_SCREENSHOT_DIR)));
    window->grab().save(QStringLiteral(LUMARIS_SCREENSHOT_DIR "/viewer_gamestream_page.png"));
    const auto fitted =
        RemoteViewTransform::fittedVideoRect(QSizeF(view.size()), QSizeF(surface.width, surface.height));
    ASSERT_TRUE(fitted);
    const int y = view.height() / 2;
    // Halfway into the left bar. In a view of 1200 by 450 a 16:9 picture would be 800 wide and
    // start at 200, which puts the sample at column 100.
    EXPECT_EQ(shown.pixel(static_cast<int>(fitted->left()) / 2, y), qRgb(0, 0, 0));
    int inside = 0;
    int grey = 0;
    // Stays about two columns clear of both edges, where scaling can mix the picture with the
    // black beside it.
    for (int x = static_cast<int>(fitted->left()) + 2; x + 2 < fitted->right(); ++x, ++inside) {
        if (std::abs(qGray(shown.pixel(x, y)) - 0x40) <= 16) ++grey;
    }
    // A fifth of the columns may differ, which leaves room for the display's bright bar: of 796
    // columns at least 636 must be grey, that is between 48 and 80.
    EXPECT_GE(grey, inside * 8 / 10) << "grey columns of " << inside;

    // Leaving goes home, and the page that goes ends the manager's connection.
    controller.disconnect();
    window.reset();
    // The disconnect finishes after the page is gone, so the phase is polled through the manager;
    // page and controller are dangling by now.
    EXPECT_TRUE(testing::driveFor(
        harness.clock, [&] { return viewer->manager().state().phase == ConnectionPhase::Idle; }, 5s));
}

}  // namespace
}  // namespace lumaris::app
