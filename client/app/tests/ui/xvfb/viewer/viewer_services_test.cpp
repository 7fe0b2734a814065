/*
 * Tests run a viewer and a WebRTC host in one process, joined through the signaling harness, and
 * check both ends of each session. The fixture starts harness and host, then builds the viewer
 * services and the app container over them and waits for an access token. A test then connects by
 * device id, puts the remote page for the returned session id in a window, and compares controller
 * state, grabbed pixels and what the host recorded. Waiting is part of every step, since answers
 * arrive through the event loop, while the session's statistics move only when the harness clock
 * is advanced.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QJsonObject>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>

#include "await_task.hpp"
#include "core/remote_view_transform.hpp"
#include "qt_printers.hpp"
#include "signaling_harness.hpp"
#include "test_webrtc_host.hpp"
#include "ui/app_container.hpp"
#include "ui/app_theme.hpp"
#include "ui/route_screens.hpp"
#include "ui/router.hpp"
#include "ui/screens/remote_screen.hpp"
#include "ui/viewer_services.hpp"
#include "ui/widgets/remote_video_view.hpp"
#include "xvfb_display.hpp"

// The viewer as the program composes it, at the service double, towards a WebRTC host of the same
// account that shares a moving test picture: direct connect by device id, the remote page over the
// session it names, and leaving it.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;

// Sent with the first connect and then looked for, as text, in the signaling frames the service
// received.
const QString kPin = QStringLiteral("4321");

// The test picture's colour depends on column + row only: along an anti-diagonal it stays the
// same, along the diagonal it changes.
struct DiagonalSpread {
    // Both values are channel ranges from 0 to 255, averaged over the places sampled. They stay 0
    // if the picture was too small to sample.
    double alongAntiDiagonal = 0;
    double alongDiagonal = 0;
};

// The largest spread of one colour channel over `pixels`.
int channelRange(const std::vector<QRgb>& pixels) {
    // Takes each channel's highest minus lowest value and keeps the widest of the three; alpha is
    // left out. For 0xff102030 and 0xff182030 only the bits from 16 up differ, 0x18 - 0x10, so the
    // result is 8. An empty vector gives 0 - 255 = -255 for each channel, which the starting range
    // of 0 absorbs.
    int range = 0;
    for (const int shift : {0, 8, 16}) {
        int low = 255;
        int high = 0;
        for (const QRgb pixel : pixels) {
            const int value = static_cast<int>((pixel >> shift) & 0xff);
            low = std::min(low, value);
            high = std::max(high, value);
        }
        range = std::max(range, high - low);
    }
    return range;
}

// Samples short pixel runs on a grid over the picture, one run in each direction per grid point,
// and averages their channel ranges. Both runs have nine points, from step 0 to step 8.
DiagonalSpread diagonalSpread(const QImage& shown, const QRectF& picture) {
    constexpr int kSteps = 8;
    constexpr int kStep = 12;
    DiagonalSpread spread;
    int segments = 0;
    // The margin of 8 * 12 = 96 pixels on every side keeps both runs inside the picture, so
    // neither the black bars nor a point outside the image is read. A picture less than about 192
    // pixels wide or high yields no grid point at all.
    for (int x = static_cast<int>(picture.left()) + kSteps * kStep; x + kSteps * kStep < picture.right(); x += 37) {
        for (int y = static_cast<int>(picture.top()) + kSteps * kStep; y + kSteps * kStep < picture.bottom(); y += 41) {
            std::vector<QRgb> anti;
            std::vector<QRgb> diagonal;
            for (int step = 0; step <= kSteps; ++step) {
                // One step right and one step up by the same amount leaves column + row unchanged:
                // from (100, 200) the last point is (196, 104), and both add up to 300.
                anti.push_back(shown.pixel(x + step * kStep, y - step * kStep));
                // Half steps in both directions raise column + row by 12 a step. From (100, 200)
                // the last point is (148, 248), so the sum grows from 300 to 396.
                diagonal.push_back(shown.pixel(x + step * kStep / 2, y + step * kStep / 2));
            }
            spread.alongAntiDiagonal += channelRange(anti);
            spread.alongDiagonal += channelRange(diagonal);
            ++segments;
        }
    }
    // Without a grid point the division would be 0 / 0. Left at zero, the spread fails the test's
    // lower limit instead of comparing NaN.
    if (segments > 0) {
        spread.alongAntiDiagonal /= segments;
        spread.alongDiagonal /= segments;
    }
    return spread;
}

// Each test gets a fixture of its own, so counts kept by the host, such as peerDisconnects(),
// start afresh. Most members are pointers because their order of making and releasing matters and
// is set by hand in SetUp and TearDown.
class ViewerServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        ASSERT_TRUE(harness.start());
        hostPeers = std::make_unique<webrtc::PeerConnectionFactory>(webrtc::EngineOptions{.audioOutput = ""});
        host = std::make_unique<testing::TestWebRtcHost>(harness, *hostPeers, testing::TestWebRtcHost::Options{});
        ASSERT_TRUE(host->start());

        // The viewer services come before the container, which takes them as its connector and its
        // source of remote sessions; attach() then hands the container back to the viewer. Both
        // must be in place before anything connects.
        viewer = std::make_unique<ViewerServices>(
            ViewerServicesParts{// No public STUN server is reachable from a test; the peers meet on loopback.
                                .iceConfiguration = [] {
                                    webrtc::PeerConnectionConfiguration configuration = loadViewerIceConfiguration();
                                    configuration.iceServers.clear();
                                    configuration.localAddresses = {"127.0.0.1"};
                                    return configuration;
                                }});
        container = std::make_unique<AppContainer>(AppContainer::Parts{.store = *harness.store,
                                                                       .clock = harness.clock,
                                                                       .log = harness.log,
                                                                       .connector = viewer.get(),
                                                                       .remoteSessions = viewer.get(),
                                                                       .textures = &textures});
        viewer->attach(*container);
        // Tests may connect or sign out at once, so setup ends only when the container holds an
        // access token.
        ASSERT_TRUE(testing::waitUntil([&] { return container->authNotifier().state().accessToken.has_value(); }));
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const QString& line : harness.logLines()) std::cerr << line.toStdString() << '\n';
        }
        // The window goes first, as its page was made over the container and a session of the
        // viewer. The viewer follows before the container it was attached to, and the host goes
        // before the peer factory it was given by reference.
        window.reset();
        viewer.reset();
        container.reset();
        host.reset();
        hostPeers.reset();
    }

    // The remote page of `sessionId`, as the route makes it, in a window of its own.
    RemoteScreen& showRemotePage(const QString& sessionId) {
        // Assigning a new window deletes an earlier one, page included, before the router that
        // page was given is replaced below. References to an earlier page or its controller end
        // here, or at window.reset().
        window = std::make_unique<QWidget>();
        applyTheme(*window, AppTheme::dark());
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        router = std::make_unique<Router>(container->authNotifier(), [](const QString&) {});
        QWidget* page = makeRemoteScreen(*container, *router, sessionId, window.get());
        layout->addWidget(page);
        // Much wider than 16:9, so that bars appear beside the picture. At the full height of 450
        // a 320 x 180 picture is 800 wide, which leaves 200 on either side.
        window->resize(1200, 450);
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        // The cast is unchecked and relies on makeRemoteScreen() returning a RemoteScreen. The
        // window owns the page through its layout.
        return *static_cast<RemoteScreen*>(page);
    }

    void saveScreenshot(const QImage& image, const QString& name) {
        // A failed assertion leaves only this helper: the test is marked as failed but goes on.
        ASSERT_TRUE(QDir().mkpath(QStringLiteral(LUMARIS_SCREENSHOT_DIR)));
        image.save(QStringLiteral(LUMARIS_SCREENSHOT_DIR "/") + name + QStringLiteral(".png"));
    }

    testing::SignalingHarness harness;
    std::unique_ptr<webrtc::PeerConnectionFactory> hostPeers;
    std::unique_ptr<testing::TestWebRtcHost> host;
    engine::TextureRegistry textures;
    std::unique_ptr<ViewerServices> viewer;
    std::unique_ptr<AppContainer> container;
    std::unique_ptr<Router> router;
    std::unique_ptr<QWidget> window;
};

TEST_F(ViewerServicesTest, ADirectConnectOpensARemotePageThatShowsTheHostsPictureAndLeavingEndsItOnBothSides) {
    // Two layers of result: the outer optional is empty on time-out, the inner one holds either
    // the session id or an error text. Hence the two assertions before the id is read with two
    // dereferences.
    const auto connected = testing::waitWithin(
        container->connector().directConnectToDevice(host->deviceId(), kPin, QStringLiteral("auto")), 35s);
    ASSERT_TRUE(connected.has_value()) << "time-out";
    ASSERT_TRUE(connected->has_value()) << connected->error().toStdString();
    const QString sessionId = **connected;
    EXPECT_EQ(sessionId, host->clientId());
    container->connector().setReconnectInfo(sessionId, host->deviceId(), kPin, QStringLiteral("linux"));
    bool pinSent = false;
    for (const QString& frame : harness.service->signalingFrames()) {
        // The frame is matched as text, so the JSON must be compact: "pin":"4321" with no space
        // after the colon.
        if (frame.contains(u"DirectConnectRequest") && frame.contains(QStringLiteral("\"pin\":\"") + kPin + u'"'))
            pinSent = true;
    }
    EXPECT_TRUE(pinSent) << "the request carries the PIN";

    RemoteScreen& page = showRemotePage(sessionId);
    RemoteScreenController& controller = page.controller();
    // A texture id of 0 means that no video is attached yet. An id alone does not prove a picture,
    // so the wait for a pixel buffer follows.
    ASSERT_TRUE(testing::waitUntil([&] { return controller.state().viewer.videoTextureId != 0; }, 30s))
        << "no remote video reached the page";
    const auto texture = textures.texture(controller.state().viewer.videoTextureId);
    ASSERT_TRUE(texture);
    ASSERT_TRUE(testing::waitUntil([&] { return !texture->copyPixelBuffer().isNull(); }, 10s));
    // The session counts as connected once its statistics saw decoded frames.
    for (int tick = 0; tick < 10 && controller.state().viewer.status != RemoteSessionStatus::Connected; ++tick) {
        // The harness clock moves only when advanced, so each round grants one statistics period
        // and then gives the event loop up to a second to deliver the result. The wait's own
        // result is ignored: the loop condition reads the status again and the assertion after the
        // loop decides.
        harness.clock.advance(RemoteSessionNotifier::kStatsPeriod);
        testing::waitUntil([&] { return controller.state().viewer.status == RemoteSessionStatus::Connected; }, 1s);
    }
    ASSERT_EQ(controller.state().viewer.status, RemoteSessionStatus::Connected);
    EXPECT_FALSE(controller.state().overlay.has_value());
    EXPECT_EQ(controller.state().viewer.hostPlatform, "linux");
    EXPECT_TRUE(host->connected());

    // The toolbar's quality dialog reaches the host through the same session.
    const RemoteSessionPorts ports = container->remoteSession(sessionId);
    ASSERT_NE(ports.viewerControls, nullptr);
    const auto confirmed = testing::waitWithin(ports.viewerControls->sendQualitySettings(5000, 30, 720, std::nullopt));
    // Compared with a filled optional, so both a refusal and a time-out, which leaves it empty,
    // fail here.
    EXPECT_EQ(confirmed, std::optional(true));
    ASSERT_FALSE(host->qualityRequests().isEmpty());
    EXPECT_EQ(host->qualityRequests().last().value(u"height").toInt(), 720);
    ASSERT_NE(ports.connectionControls, nullptr);
    EXPECT_FALSE(ports.connectionControls->facts().gameStream);

    // A few pictures later the view shows the host's picture, fitted on black.
    RemoteVideoView& view = page.videoView();
    QTest::qWait(300);
    const QImage shown = view.grab().toImage();
    saveScreenshot(window->grab().toImage(), QStringLiteral("viewer_services_webrtc_page"));
    // The picture's place is worked out from the view's size and the host's 320 x 180 picture, so
    // the checks hold for whatever size the page gives the view.
    const auto fitted = RemoteViewTransform::fittedVideoRect(QSizeF(view.size()), QSizeF(320, 180));
    ASSERT_TRUE(fitted);
    // Makes sure the two pixels read next, 10 from either edge, lie in the bars and not in the
    // picture.
    ASSERT_GT(fitted->left(), 100) << "the view is wider than the picture";
    EXPECT_EQ(shown.pixel(10, view.height() / 2), qRgb(0, 0, 0)) << "the bar beside the picture";
    EXPECT_EQ(shown.pixel(view.width() - 10, view.height() / 2), qRgb(0, 0, 0)) << "the bar beside the picture";
    const DiagonalSpread spread = diagonalSpread(shown, *fitted);
    EXPECT_GT(spread.alongDiagonal, 30) << "the picture changes along the diagonal";
    // Compared as a ratio because lossy video coding keeps the anti-diagonal from being perfectly
    // even. With 40 along the diagonal, 13 across still passes (39 < 40) and 14 does not (42).
    EXPECT_LT(spread.alongAntiDiagonal * 3, spread.alongDiagonal) << "and much less along the anti-diagonal";

    // Leaving: the page goes home, the viewer's session ends and the host hears of it.
    controller.disconnect();
    EXPECT_TRUE(controller.exiting());
    // The session can still be looked up by its id after the page has left, which is how its final
    // state is read.
    RemoteSessionNotifier& session = viewer->viewerSession(sessionId);
    EXPECT_TRUE(testing::waitUntil([&] { return session.state().status == SessionStatus::Disconnected; }, 15s));
    EXPECT_TRUE(testing::waitUntil([&] { return host->peerDisconnects() == 1; }, 10s));
    EXPECT_FALSE(host->connected());
}

// One viewer process connects to the host again and again, as a person does: each later session
// opens like the first, though the viewer session of the host lives on with the state its previous
// session ended in.
TEST_F(ViewerServicesTest, EveryLaterSessionOfOneProcessShowsTheHostLikeTheFirst) {
    for (int session = 1; session <= 3; ++session) {
        SCOPED_TRACE(session);
        const auto connected = testing::waitWithin(
            container->connector().directConnectToDevice(host->deviceId(), {}, QStringLiteral("auto")), 35s);
        ASSERT_TRUE(connected && connected->has_value()) << (connected ? connected->error().toStdString() : "time-out");
        const QString sessionId = **connected;
        // Checked before the page opens: a failure left in the manager by the session before would
        // show here, together with its message.
        EXPECT_NE(viewer->manager().state().phase, ConnectionPhase::Failed)
            << viewer->manager().state().errorMessage.value_or(QString()).toStdString();

        RemoteScreenController& controller = showRemotePage(sessionId).controller();
        for (int tick = 0; tick < 20 && controller.state().viewer.status != RemoteSessionStatus::Connected; ++tick) {
            harness.clock.advance(RemoteSessionNotifier::kStatsPeriod);
            testing::waitUntil([&] { return controller.state().viewer.status == RemoteSessionStatus::Connected; }, 1s);
        }
        ASSERT_EQ(controller.state().viewer.status, RemoteSessionStatus::Connected);
        EXPECT_FALSE(controller.state().overlay.has_value());
        EXPECT_EQ(viewer->manager().state().phase, ConnectionPhase::WebRtcConnected);

        controller.disconnect();
        // The end passes the viewer, the service and the host; a loaded machine took over 10 s.
        ASSERT_TRUE(testing::waitUntil([&] { return host->peerDisconnects() == session; }, 20s));
        // The page of the ended session must be gone before the next connect, so that no two pages
        // watch the same viewer session. The controller reference is dead from here on.
        window.reset();
    }
}

// The host draws its cursor apart from its picture. The shape comes once, with the message that
// announces it; the view draws it through the messages that move it, and a later session starts
// without it.
TEST_F(ViewerServicesTest, TheHostsCursorShapeStaysDrawnThroughMovesUntilTheSessionEnds) {
    // A 32 x 32 shape of opaque magenta, its pixels blue, green, red, alpha; placed in the host's
    // 320 x 180 display, which the view shows fitted.
    const QByteArray magenta = QByteArray::fromHex("ff00ffff").repeated(32 * 32);
    // Source, frame and destination are all 320 x 180 at offset 0, so cursor positions are
    // positions in the picture with no shift or scaling of their own.
    const QString geometry = QStringLiteral(
        R"("coordinateSpace":"capture-frame-v1","sourceWidth":320,"sourceHeight":180,"frameWidth":320,)"
        R"("frameHeight":180,"destinationX":0,"destinationY":0,"destinationWidth":320,"destinationHeight":180,)"
        R"("captureOutput":0)");
    // Carries a position but no shape fields at all, so whatever the view draws after it must come
    // from an earlier message.
    const auto move = [&](int revision, int x, int y) {
        return QStringLiteral(R"({"type":"cursor","positionRevision":%1,"x":%2,"y":%3,"visible":true,%4})")
            .arg(revision)
            .arg(x)
            .arg(y)
            .arg(geometry);
    };
    // The pitch is 32 pixels * 4 bytes = 128 bytes a row, which over 32 rows matches the 4096
    // bytes of the shape.
    const QString shape =
        QStringLiteral(R"({"type":"cursor","positionRevision":1,"x":40,"y":20,"visible":true,"shapeChanged":true,)"
                       R"("shapeType":2,"width":32,"height":32,"pitch":128,"hotspotX":0,"hotspotY":0,)"
                       R"("shapeData":"%1",%2})")
            .arg(QString::fromLatin1(magenta.toBase64()), geometry);
    // The cursor's pixels in what the view shows, and where it drew them.
    struct Drawn {
        std::optional<QRectF> area;
        int pixels = 0;
    };
    // Without an overlay rectangle it returns no area and 0 pixels, skipping the grab. Otherwise
    // the rectangle is widened to whole pixels and clipped to the image, so that no read falls
    // outside it. Only exact magenta counts; pixels blended at the shape's edge do not.
    const auto drawn = [](RemoteVideoView& view) {
        Drawn result{view.cursorOverlayRect()};
        if (!result.area) return result;
        const QImage shown = view.grab().toImage();
        const QRect area = result.area->toAlignedRect() & shown.rect();
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) result.pixels += shown.pixel(x, y) == qRgb(255, 0, 255);
        return result;
    };

    for (int session = 1; session <= 2; ++session) {
        SCOPED_TRACE(session);
        const auto connected = testing::waitWithin(
            container->connector().directConnectToDevice(host->deviceId(), {}, QStringLiteral("auto")), 35s);
        ASSERT_TRUE(connected && connected->has_value()) << (connected ? connected->error().toStdString() : "time-out");
        RemoteScreen& page = showRemotePage(**connected);
        RemoteSessionNotifier& notifier = viewer->viewerSession(**connected);
        RemoteVideoView& view = page.videoView();
        // The page can be up before the host's channel is, so nothing is sent until the host
        // reports it open.
        ASSERT_TRUE(testing::waitUntil([&] { return host->reliableOpen(); }, 20s));
        ASSERT_TRUE(host->sendToViewer(QStringLiteral(R"({"type":"cursor_policy","cursorInVideo":false})")));
        if (session == 1) {
            ASSERT_TRUE(host->sendToViewer(shape));
            ASSERT_TRUE(testing::waitUntil([&] { return drawn(view).pixels > 0; }));
            const Drawn first = drawn(view);
            // View pixels per host pixel. With a picture 800 wide this is 2.5: the 32 x 32 shape
            // covers 80 x 80, and the move from (40, 20) to (200, 100) shifts it by 400 and 200.
            const double scale = RemoteViewTransform::fittedVideoRect(QSizeF(view.size()), {320, 180})->width() / 320;
            EXPECT_EQ(first.area->size(), QSizeF(32 * scale, 32 * scale));
            ASSERT_TRUE(host->sendToViewer(move(2, 200, 100)));
            ASSERT_TRUE(testing::waitUntil([&] { return notifier.cursor() && notifier.cursor()->x == 200; }));
            const Drawn moved = drawn(view);
            ASSERT_TRUE(moved.area) << "the shape is gone after a message that only moved it";
            EXPECT_EQ(moved.area->topLeft() - first.area->topLeft(), QPointF(160 * scale, 80 * scale));
            EXPECT_EQ(moved.pixels, first.pixels);
            // The tenth allowed for leaves room for blended edges: at a scale of 2.5 the shape has
            // 6400 pixels, of which more than 5760 must be pure magenta.
            EXPECT_GT(moved.pixels, 32 * scale * 32 * scale * 0.9);
        } else {
            // The shape of the session before is not the host's cursor now.
            ASSERT_TRUE(host->sendToViewer(move(1, 200, 100)));
            ASSERT_TRUE(testing::waitUntil([&] { return notifier.cursor() && notifier.cursor()->x == 200; }));
            EXPECT_FALSE(drawn(view).area);
        }
        page.controller().disconnect();
        ASSERT_TRUE(testing::waitUntil([&] { return host->peerDisconnects() == session; }, 20s));
        window.reset();
    }
}

TEST_F(ViewerServicesTest, SigningOutClosesTheSignalingConnectionThatAConnectOpened) {
    const auto connected = testing::waitWithin(
        container->connector().directConnectToDevice(host->deviceId(), {}, QStringLiteral("auto")), 35s);
    ASSERT_TRUE(connected && connected->has_value());
    // Both states are checked before signing out, as otherwise the checks after it could pass
    // without anything having changed.
    ASSERT_TRUE(container->signaling().isConnected());
    ASSERT_NE(viewer->manager().state().phase, ConnectionPhase::Idle);

    container->authNotifier().signOut();
    // Read without a wait, so the connection has to be closed by the time signOut() returns. The
    // manager's phase may follow later through the event loop.
    EXPECT_FALSE(container->signaling().isConnected());
    EXPECT_TRUE(testing::waitUntil([&] { return viewer->manager().state().phase == ConnectionPhase::Idle; }));
}

TEST_F(ViewerServicesTest, TheDeviceConnectorNamesWhyAnUnknownDeviceCannotBeReached) {
    const auto connected = testing::waitWithin(
        container->connector().directConnectToDevice(QStringLiteral("no-such-device"), {}, QStringLiteral("auto")),
        35s);
    // An answer must arrive: a time-out is a failure here, and only an error delivered by the
    // connector counts as a refusal.
    ASSERT_TRUE(connected.has_value()) << "time-out";
    ASSERT_FALSE(connected->has_value());
    EXPECT_EQ(connected->error(), "Direct connection failed.");
}

}  // namespace
}  // namespace lumaris::app
