#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "await_task.hpp"
#include "datagram_witness.hpp"
#include "dev_service_process.hpp"
#include "instance_pair.hpp"
#include "program_instance.hpp"
#include "pulse_server.hpp"
#include "screen_match.hpp"
#include "x_screen.hpp"
#include "xvfb_display.hpp"
#include "xvfb_monitors.hpp"

// A viewer that meets a host of two monitors over GameStream at the host's native resolution,
// switches between them, and loses the host: the program as a person uses it, two instances
// driven from outside against the service double.
namespace lumaris::program::testing {
namespace {

using app::testing::waitUntil;
using std::chrono::seconds;

// The orange of the spinner that a reconnecting session shows over its picture.
const QColor kReconnecting(255, 152, 0);
// What the host's two monitors show, each one half of its screen.
const QColor kLeftColour(0xE0, 0x20, 0x20);
const QColor kRightColour(0x20, 0x20, 0xE0);
constexpr int kMonitorWidth = lumaris::testing::XvfbServer::kWidth / 2;
constexpr int kMonitorHeight = lumaris::testing::XvfbServer::kHeight;
// The ports the host sends its picture and control from: its first port block, where its endpoint
// names NVHTTP on 47989.
constexpr std::uint16_t kHostVideoPort = 47998;
constexpr std::uint16_t kHostControlPort = 47999;
// The host's device PIN, where it has one: a switch at the native resolution launches the stream
// again, with the PIN the viewer connected with.
const QString kDevicePin = QStringLiteral("2580");
// The remote page's toolbar toggle where it starts (at the toolbar's start, before its buttons) and
// where the test moves it, and the toolbar's monitor picker after its settings and full-screen
// buttons.
const QPoint kToggleAtStart(27, 27);
const QPoint kToggle(300, 300);
const QPoint kMonitorPicker(130, 20);

// The shares of a viewer's screen, in a monitor's picture fitted to the middle of `window`, that
// show the host's left and right monitor.
std::pair<double, double> monitorShares(const QImage& screen, QRect window) {
    const QRect picture = fittedRect(window, QSize(kMonitorWidth, kMonitorHeight));
    const auto near = [](QRgb pixel, const QColor& colour) {
        return std::abs(qRed(pixel) - colour.red()) + std::abs(qGreen(pixel) - colour.green()) +
                   std::abs(qBlue(pixel) - colour.blue()) <
               90;
    };
    int left = 0;
    int right = 0;
    int all = 0;
    for (int y = picture.top() + 4; y < picture.bottom(); y += 8) {
        for (int x = picture.left() + 4; x < picture.right(); x += 8, ++all) {
            const QRgb pixel = screen.pixel(x, y);
            left += near(pixel, kLeftColour) ? 1 : 0;
            right += near(pixel, kRightColour) ? 1 : 0;
        }
    }
    if (all == 0) return {0, 0};
    return {double(left) / all, double(right) / all};
}

// A host whose screen is two RandR monitors, one red and one blue, and a viewer of the same account
// that reaches it over GameStream at the "Native" resolution.
class MonitorsAndLostHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        if (const auto unavailable = InstancePair::unavailable({"xdotool", "curl", "xdg-open", "gst-launch-1.0"})) {
            GTEST_SKIP() << *unavailable;
        }
        auto pair = InstancePair::make(directory_);
        ASSERT_TRUE(pair) << pair.error();
        service_ = std::move(pair->service);
        host_ = std::move(pair->host);
        viewer_ = std::move(pair->viewer);
        // The GameStream host streams only where it can capture system audio.
        const auto hostSound = platform::testing::PulseServer::start(hostSound_);
        const auto viewerSound = platform::testing::PulseServer::start(viewerSound_);
        if (!hostSound || !viewerSound) GTEST_SKIP() << "pulseaudio is needed";
        host_->setVariable(QStringLiteral("PULSE_SERVER"), QString::fromStdString(*hostSound));
        viewer_->setVariable(QStringLiteral("PULSE_SERVER"), QString::fromStdString(*viewerSound));
    }

    void TearDown() override {
        if (HasFailure() && viewer_ && host_) keepForALook(directory_, *host_, *viewer_);
    }

    // Both sign in; the host publishes its GameStream endpoint, then shows its two monitors.
    void signInBoth() {
        ASSERT_TRUE(host_->signIn()) << host_->console().toStdString();
        ASSERT_TRUE(hostPublishedGameStream(*service_)) << "the host never published its GameStream endpoint";
        monitors_ = std::make_unique<app::testing::XvfbMonitors>(host_->display().toLocal8Bit().constData());
        ASSERT_TRUE(monitors_->add("LUMARIS-E2E-LEFT", 0, kMonitorWidth, kMonitorHeight));
        ASSERT_TRUE(monitors_->add("LUMARIS-E2E-RIGHT", kMonitorWidth, kMonitorWidth, kMonitorHeight));
        ASSERT_TRUE(monitors_->paint(0, 0, kMonitorWidth, kMonitorHeight, kLeftColour.rgb() & 0xFFFFFF));
        ASSERT_TRUE(monitors_->paint(kMonitorWidth, 0, kMonitorWidth, kMonitorHeight, kRightColour.rgb() & 0xFFFFFF));
        ASSERT_TRUE(viewer_->signIn()) << viewer_->console().toStdString();
    }

    // The viewer's "Connect" under the host, and the host's PIN, when it has one, typed into the
    // dialog it asks for.
    void connectToHost(bool withPin) {
        std::optional<QPoint> connect;
        ASSERT_TRUE(waitUntil(
            [&] { return (connect = connectButtonOf(viewer_->screenshot())).has_value(); }, seconds(60)))
            << "the viewer never offered to connect to the host";
        ASSERT_TRUE(viewer_->click(*connect));
        if (withPin) {
            ASSERT_TRUE(viewer_->typeInto(QStringLiteral("Enter PIN"), kDevicePin));
        }
    }

    // Waits until the viewer shows the host's left (true) or right monitor alone; saves the screen.
    bool showsMonitor(bool left, const QString& name, seconds limit = seconds(60)) {
        std::pair<double, double> shares;
        const bool shown = waitUntil(
            [&] {
                shares = monitorShares(viewer_->screenshot(), viewerWindow());
                const double wanted = left ? shares.first : shares.second;
                const double other = left ? shares.second : shares.first;
                return wanted > 0.9 && other < 0.02;
            },
            limit);
        viewer_->screenshot(screenshotPath(name));
        EXPECT_TRUE(shown) << name.toStdString() << ": left " << shares.first << ", right " << shares.second
                           << "\nhost: "
                           << host_->logRecords().filter(QStringLiteral("Reject")).join(u'\n').toStdString()
                           << "\nviewer: "
                           << viewer_->logRecords().filter(QStringLiteral("monitor")).join(u'\n').toStdString();
        return shown;
    }

    QRect viewerWindow() {
        return viewer_->mainWindowGeometry().value_or(
            QRect(0, 0, lumaris::testing::XvfbServer::kWidth, lumaris::testing::XvfbServer::kHeight));
    }

    // Kept for a person to look at.
    static QString screenshotPath(const QString& name) {
        QDir().mkpath(QStringLiteral(LUMARIS_SCREENSHOT_DIR));
        return QStringLiteral(LUMARIS_SCREENSHOT_DIR "/monitors_and_lost_host_") + name + QStringLiteral(".png");
    }

    // Chooses "Monitor <number>" in the toolbar's monitor picker. The toolbar's toggle starts at
    // the screen's top left, where the toolbar shows: it is moved off it the first time, and
    // tapped to show the toolbar and to hide it again.
    void chooseMonitor(int number) {
        const QRect settings(54, 8, 24, 24);
        const auto toolbarShown = [&] {
            return centreOfFill(viewer_->screenshot(), Qt::white, 3, settings).has_value();
        };
        if (!toggleMoved_) {
            ASSERT_TRUE(viewer_->drag(kToggleAtStart, kToggle));
            toggleMoved_ = true;
        }
        // A tap that a busy viewer took for the end of a drag leaves the toolbar as it was: tap again.
        for (int tap = 0; tap < 3 && !waitUntil(toolbarShown, seconds(3)); ++tap) {
            ASSERT_TRUE(viewer_->click(kToggle));
        }
        ASSERT_TRUE(waitUntil(toolbarShown, seconds(5)))
            << "no toolbar: " << viewer_->screenshot(screenshotPath(QStringLiteral("no_toolbar"))).isNull();
        // The picker shows once the host named its monitors; its menu lists them in order.
        ASSERT_TRUE(waitUntil(
            [&] {
                return centreOfFill(viewer_->screenshot(), Qt::white, 3,
                                    QRect(kMonitorPicker - QPoint(12, 12), QSize(24, 24)))
                    .has_value();
            },
            seconds(20)))
            << "no monitor picker";
        ASSERT_TRUE(viewer_->click(kMonitorPicker));
        for (int step = 0; step < number; ++step) ASSERT_TRUE(viewer_->key(QStringLiteral("Down")));
        ASSERT_TRUE(viewer_->key(QStringLiteral("Return")));
        ASSERT_TRUE(viewer_->click(kToggle));
    }

    // Where the viewer's screen shows the spinner of a reconnecting session; none while it does not.
    std::optional<QPoint> reconnectingSpinner() { return centreOfFill(viewer_->screenshot(), kReconnecting, 3); }

    QTemporaryDir directory_;
    platform::testing::PulseServer hostSound_;
    platform::testing::PulseServer viewerSound_;
    std::unique_ptr<app::testing::DevServiceProcess> service_;
    std::unique_ptr<ProgramInstance> host_;
    std::unique_ptr<ProgramInstance> viewer_;
    std::unique_ptr<app::testing::XvfbMonitors> monitors_;
    bool toggleMoved_ = false;
};

// At "Native" each monitor switch launches the stream again once, on the chosen monitor, and back.
// Then the host is killed: the viewer says within 2 s that it reconnects, ends with an error it
// offers to retry from, and once the host runs again, the retry shows its screen.
TEST_F(MonitorsAndLostHostTest, NativeMonitorSwitchesAndAHostThatIsKilledAndComesBack) {
    host_->setPreference(QStringLiteral("devicePin"), kDevicePin);
    ASSERT_NO_FATAL_FAILURE(signInBoth());
    ASSERT_NO_FATAL_FAILURE(connectToHost(true));
    ASSERT_TRUE(showsMonitor(true, QStringLiteral("first_monitor")));

    ASSERT_NO_FATAL_FAILURE(chooseMonitor(2));
    ASSERT_TRUE(showsMonitor(false, QStringLiteral("second_monitor")));
    // Launched again once: the picture stays on the second monitor, with no launch after it.
    const qsizetype launches = service_->signalingFrames().filter(QStringLiteral("DirectConnectRequest")).size();
    waitUntil([] { return false; }, seconds(8));
    EXPECT_EQ(service_->signalingFrames().filter(QStringLiteral("DirectConnectRequest")).size(), launches)
        << "the stream was launched again";
    ASSERT_TRUE(showsMonitor(false, QStringLiteral("second_monitor_kept"), seconds(5)));

    // Watched from here on, so that the host's last datagrams before the kill below are seen.
    DatagramWitness hostStream({kHostVideoPort, kHostControlPort});
    ASSERT_TRUE(hostStream.watching());
    ASSERT_NO_FATAL_FAILURE(chooseMonitor(1));
    ASSERT_TRUE(showsMonitor(true, QStringLiteral("first_monitor_again")));

    // The host goes away at once: the viewer covers the frozen picture and says that it reconnects
    // once neither picture nor control came for 1.2 s, which it checks every 250 ms. That counts
    // from the host's last datagram of picture or control as it passed on this network (a still
    // screen sends little, so it may precede the kill) to the first picture of the viewer's screen
    // that shows the spinner, read straight from its X server and only where the spinner shows:
    // neither the kill's own cost nor the reading of the screen counts against the viewer.
    constexpr std::chrono::milliseconds kSilenceNoticed{1200 + 250};
    constexpr std::chrono::milliseconds kPainted{350};
    XScreen viewerScreen(viewer_->display());
    const QRect middle(viewerWindow().center() - QPoint(160, 160), QSize(320, 320));
    ASSERT_TRUE(host_->kill());
    std::chrono::system_clock::time_point shownAt;
    ASSERT_TRUE(waitUntil(
        [&] {
            const QImage screen = viewerScreen.grab(middle);
            shownAt = std::chrono::system_clock::now();
            return centreOfFill(screen, kReconnecting, 3).has_value();
        },
        seconds(10)))
        << "the viewer never said that it reconnects";
    const auto stoppedAt = hostStream.lastPassed();
    ASSERT_TRUE(stoppedAt) << "no datagram of the host's picture or control was seen";
    const auto noticed = std::chrono::duration_cast<std::chrono::milliseconds>(shownAt - *stoppedAt);
    EXPECT_LE(noticed, kSilenceNoticed + kPainted)
        << noticed.count() << " ms from the host's last datagram until the viewer said that it reconnects";
    viewer_->screenshot(screenshotPath(QStringLiteral("host_lost")));

    // The bounded recovery finds no host and ends in an error that offers a retry: the spinner goes
    // for good (a turning arc may miss its colour in one picture).
    ASSERT_TRUE(waitUntil(
        [&] {
            return !reconnectingSpinner() && !waitUntil([&] { return reconnectingSpinner().has_value(); }, seconds(3));
        },
        seconds(90)))
        << "still reconnecting";
    const auto gone =
        monitorShares(viewer_->screenshot(screenshotPath(QStringLiteral("recovery_failed"))), viewerWindow());
    EXPECT_LT(gone.first + gone.second, 0.02) << "the picture of the host that went away is still shown";

    ASSERT_TRUE(host_->start());
    ASSERT_TRUE(host_->printed(QStringLiteral("[SignalingService] Registered with client ID: ")))
        << host_->console().toStdString();
    monitors_->raise();
    ASSERT_TRUE(viewer_->click(viewerWindow().center()));
    ASSERT_TRUE(waitUntil([&] { return reconnectingSpinner().has_value(); }, seconds(10)))
        << "the tap did not reconnect";
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto shares = monitorShares(viewer_->screenshot(), viewerWindow());
            return shares.first + shares.second > 0.5;
        },
        seconds(90)))
        << "the host's screen never came back";
    viewer_->screenshot(screenshotPath(QStringLiteral("reconnected")));

    EXPECT_TRUE(viewer_->stop()) << viewer_->console().toStdString();
    EXPECT_TRUE(host_->stop()) << host_->console().toStdString();
    const QStringList records = viewer_->logRecords();
    EXPECT_EQ(records.filter(QStringLiteral("Reconnected Native GameStream on host monitor")).size(), 2)
        << records.join(u'\n').toStdString();
}

// A host without a PIN, reached without one, is reached again without one when the viewer picks
// its other monitor at "Native": the switch happens, as it does at a fixed resolution.
TEST_F(MonitorsAndLostHostTest, ANativeMonitorSwitchOnAHostWithoutAPin) {
    ASSERT_NO_FATAL_FAILURE(signInBoth());
    ASSERT_NO_FATAL_FAILURE(connectToHost(false));
    ASSERT_TRUE(showsMonitor(true, QStringLiteral("no_pin_first_monitor")));

    ASSERT_NO_FATAL_FAILURE(chooseMonitor(2));
    ASSERT_TRUE(showsMonitor(false, QStringLiteral("no_pin_second_monitor")));
    EXPECT_FALSE(viewer_->shows(QStringLiteral("Enter PIN"))) << "a PIN was asked for";

    EXPECT_TRUE(viewer_->stop()) << viewer_->console().toStdString();
    EXPECT_TRUE(host_->stop()) << host_->console().toStdString();
    const QStringList records = viewer_->logRecords();
    EXPECT_EQ(records.filter(QStringLiteral("Reconnected Native GameStream on host monitor 1")).size(), 1)
        << records.join(u'\n').toStdString();
}

// The host's signaling connection drops while the host goes on running: a viewer that reached it
// without a PIN launches the stream again as its own connect did, without one, and shows the
// host's screen again instead of an error.
TEST_F(MonitorsAndLostHostTest, AHostWithoutAPinWhoseSignalingDropsIsReachedAgain) {
    ASSERT_NO_FATAL_FAILURE(signInBoth());
    ASSERT_NO_FATAL_FAILURE(connectToHost(false));
    ASSERT_TRUE(showsMonitor(true, QStringLiteral("signaling_drop_before")));

    const QString registered = QStringLiteral("[SignalingService] Registered with client ID: ");
    const QStringList registrations = host_->logRecords().filter(registered);
    ASSERT_FALSE(registrations.isEmpty()) << host_->console().toStdString();
    ASSERT_EQ(service_->dropSignaling(registrations.last().section(registered, 1).trimmed()), 1);
    const auto recovered = [&] {
        return !viewer_->logRecords()
                    .filter(QStringLiteral("Fresh authenticated GameStream recovery committed"))
                    .isEmpty();
    };
    ASSERT_TRUE(waitUntil(recovered, seconds(90))) << viewer_->logRecords().join(u'\n').toStdString();
    ASSERT_TRUE(showsMonitor(true, QStringLiteral("signaling_drop_recovered")));
    EXPECT_FALSE(viewer_->shows(QStringLiteral("Enter PIN"))) << "a PIN was asked for";

    EXPECT_TRUE(viewer_->stop()) << viewer_->console().toStdString();
    EXPECT_TRUE(host_->stop()) << host_->console().toStdString();
}

}  // namespace
}  // namespace lumaris::program::testing
