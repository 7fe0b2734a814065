#include <gtest/gtest.h>

#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

#include "dev_service_process.hpp"
#include "private_network.hpp"
#include "program_instance.hpp"
#include "screen_match.hpp"
#include "xvfb_display.hpp"

namespace lumaris::program::testing {
namespace {

using app::testing::waitUntil;
using std::chrono::seconds;

const QString kSignedIn = QStringLiteral("[INFO] [AuthService] Signed in via desktop flow: dev.user@example.com");
// The theme's primary colour as the screens draw buttons and links.
const QColor kPrimary(79, 82, 196);
// Each instance's X server, as the test support starts it.
const QSize kScreen(lumaris::testing::XvfbServer::kWidth, lumaris::testing::XvfbServer::kHeight);

// Where a point of the host's screen appears in the viewer's fitted picture, and back.
QPoint toViewer(QRect picture, QPointF host) {
    return QPoint(qRound(picture.x() + host.x() * picture.width() / kScreen.width()),
                  qRound(picture.y() + host.y() * picture.height() / kScreen.height()));
}
QPointF toHost(QRect picture, QPoint viewer) {
    return QPointF((viewer.x() - picture.x()) * double(kScreen.width()) / picture.width(),
                   (viewer.y() - picture.y()) * double(kScreen.height()) / picture.height());
}

// A host and a viewer: two instances of the program, each on an X server and in a home of its
// own, against one service double on the loopback of the test's own network.
class TwoInstancesTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        if (!inPrivateNetwork()) GTEST_SKIP() << "a network namespace of its own (root) is needed";
        QTcpServer signInPort;
        if (!signInPort.listen(QHostAddress::LocalHost, 9298)) GTEST_SKIP() << "another program holds port 9298";
        signInPort.close();
        for (const char* tool : {"xdotool", "curl", "xdg-open", "gst-launch-1.0"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << tool << " is needed";
        }
        service_ = app::testing::DevServiceProcess::start();
        ASSERT_TRUE(service_);
        // Signaling over TLS, as the GameStream path needs; the instances and the stand-in browser
        // trust the double's own certificate.
        QFile authorities(directory_.filePath(QStringLiteral("authorities.pem")));
        ASSERT_TRUE(authorities.open(QIODevice::WriteOnly));
        authorities.write(service_->certificate().toPem());
        authorities.close();
        QProcessEnvironment trust;
        trust.insert(QStringLiteral("SSL_CERT_FILE"), authorities.fileName());
        trust.insert(QStringLiteral("CURL_CA_BUNDLE"), authorities.fileName());
        const QString authorizationHost = QUrl(service_->baseUrl()).authority();
        host_ =
            std::make_unique<ProgramInstance>(QStringLiteral("host"), service_->tlsBaseUrl(), authorizationHost, trust);
        viewer_ = std::make_unique<ProgramInstance>(QStringLiteral("viewer"), service_->tlsBaseUrl(), authorizationHost,
                                                    trust);
    }

    // Signs in as a person does: the login screen's focused button, then the stand-in browser.
    // One at a time: the sign-in listener's port is fixed.
    static void signIn(ProgramInstance& instance) {
        ASSERT_TRUE(instance.start());
        ASSERT_TRUE(instance.printed(QStringLiteral("[ROUTER] -> /login ("))) << instance.console().toStdString();
        const auto window = instance.mainWindow();
        ASSERT_TRUE(window);
        ASSERT_TRUE(instance.key(QStringLiteral("space")));
        ASSERT_TRUE(instance.printed(QStringLiteral("[ROUTER] -> / (authenticated on login)")))
            << instance.console().toStdString();
        // Always-on hosting starts with the sign-in; an instance that ended while its start still
        // waited for the native host would leave that work unfinished.
        ASSERT_TRUE(instance.printed(QStringLiteral("[SignalingService] Registered with client ID: ")))
            << instance.console().toStdString();
    }

    QTemporaryDir directory_;
    std::unique_ptr<app::testing::DevServiceProcess> service_;
    std::unique_ptr<ProgramInstance> host_;
    std::unique_ptr<ProgramInstance> viewer_;
};

TEST_F(TwoInstancesTest, BothSignInWithTheSameAccountAndEndCleanly) {
    ASSERT_NO_FATAL_FAILURE(signIn(*host_));
    ASSERT_NO_FATAL_FAILURE(signIn(*viewer_));

    EXPECT_TRUE(viewer_->stop()) << viewer_->console().toStdString();
    EXPECT_TRUE(host_->stop()) << host_->console().toStdString();
    EXPECT_TRUE(host_->logRecords().contains(kSignedIn));
    EXPECT_TRUE(viewer_->logRecords().contains(kSignedIn));
}

// The WebRTC path as a person meets it: the viewer clicks "Connect" under the host in its list,
// sees the host's screen fitted in its window, and its pointer and clicks land on the host.
TEST_F(TwoInstancesTest, AViewerConnectsOverWebRtcSeesTheHostsScreenAndDrivesItsPointer) {
    viewer_->setPreference(QStringLiteral("connectionMode"), QStringLiteral("webrtc"));
    ASSERT_NO_FATAL_FAILURE(signIn(*host_));
    ASSERT_NO_FATAL_FAILURE(signIn(*viewer_));

    std::optional<QPoint> connect;
    ASSERT_TRUE(waitUntil([&] { return (connect = centreOfFill(viewer_->screenshot(), kPrimary, 200)).has_value(); },
                          seconds(60)))
        << "the viewer never offered to connect to the host";
    ASSERT_TRUE(viewer_->click(*connect));
    ASSERT_TRUE(viewer_->printed(QStringLiteral("[RemoteSession] onTrack fired - kind: video")))
        << viewer_->console().toStdString();

    const auto window = viewer_->mainWindowGeometry();
    ASSERT_TRUE(window);
    const QRect picture = fittedRect(*window, kScreen);
    double difference = 255;
    const bool shown = waitUntil(
        [&] {
            difference = meanDifference(viewer_->screenshot(), picture, host_->screenshot());
            return difference < 10;
        },
        seconds(60));
    ASSERT_TRUE(shown) << "mean difference " << difference;

    const QPoint aim = toViewer(picture, QPointF(400, 300));
    ASSERT_TRUE(viewer_->moveTo(aim));
    std::optional<QPoint> landed;
    EXPECT_TRUE(waitUntil(
        [&] {
            landed = host_->pointer();
            return landed && (QPointF(*landed) - toHost(picture, aim)).manhattanLength() <= 4;
        },
        seconds(20)))
        << "the host's pointer is at " << (landed ? landed->x() : -1) << "," << (landed ? landed->y() : -1);

    // The host's "My devices" link, at the top of its home screen, clicked through the viewer.
    const auto link = centreOfFill(host_->screenshot(), kPrimary, 3, QRect(0, 0, kScreen.width(), 60));
    ASSERT_TRUE(link);
    ASSERT_TRUE(viewer_->click(toViewer(picture, *link)));
    EXPECT_TRUE(host_->printed(QStringLiteral("redirect called: location=/devices"), seconds(20)));

    EXPECT_TRUE(viewer_->stop()) << viewer_->console().toStdString();
    EXPECT_TRUE(host_->printed(QStringLiteral("[SignalingService] Received message: PeerDisconnected"), seconds(30)));
    EXPECT_TRUE(host_->stop()) << host_->console().toStdString();
}

}  // namespace
}  // namespace lumaris::program::testing
