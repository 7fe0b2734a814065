#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "await_task.hpp"
#include "dev_service_process.hpp"
#include "instance_pair.hpp"
#include "program_instance.hpp"
#include "pulse_server.hpp"
#include "screen_match.hpp"
#include "settings_screen.hpp"
#include "xvfb_display.hpp"

// One viewer process that meets one host again and again, as a person does over an afternoon:
// sessions in a row on each path, a start-up left before its picture, a GameStream path that
// shows nothing and falls back to WebRTC. Every session must reach the host's picture. The steps
// are shared by a short form that every run takes and the long one that runs when asked.
namespace lumaris::program::testing {

// The folder glyph of the remote toolbar's "File Manager".
inline const QColor kFilesGlyph(255, 227, 108);
inline const QSize kHostScreen(lumaris::testing::XvfbServer::kWidth, lumaris::testing::XvfbServer::kHeight);
// What the viewer prints when it shows a remote page, and when it shows the home screen.
inline const QString kRemotePage = QStringLiteral("[ROUTER] redirect called: location=/remote/");
inline const QString kHomeRoute = QStringLiteral("[ROUTER] redirect called: location=/,");
// The host's GameStream UDP ports of the kinds whose port in its first block `firstBlockPorts`
// names, in each of its port blocks, as an nftables set.
inline QString gameStreamPorts(std::initializer_list<int> firstBlockPorts) {
    QStringList ports;
    for (int block = 0; block < 16; ++block) {
        for (const int port : firstBlockPorts) ports << QString::number(port + 1000 * block);
    }
    return QStringLiteral("{ ") + ports.join(QStringLiteral(", ")) + QStringLiteral(" }");
}
inline const QString kGameStreamVideoPorts = gameStreamPorts({47998});
inline const QString kGameStreamControlAndAudioPorts = gameStreamPorts({47999, 48000});

inline bool runNft(const QString& script) {
    QProcess nft;
    nft.start(QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")});
    nft.write(script.toUtf8());
    nft.closeWriteChannel();
    return nft.waitForFinished(10000) && nft.exitStatus() == QProcess::NormalExit && nft.exitCode() == 0;
}

// The rightmost point of `area` of the screen that shows `colour`.
inline std::optional<QPoint> rightmostOf(const QImage& screen, QColor colour, QRect area) {
    for (int x = area.right(); x >= area.left(); --x) {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            if (shows(screen.pixel(x, y), colour)) return QPoint(x, y);
        }
    }
    return std::nullopt;
}

// A host and a viewer, each on an X server and in a home of its own, against one service double
// on the loopback of the test's own network; each step is a method, so that a later scenario
// builds on the same instances.
class RepeatedSessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        if (const auto why = InstancePair::unavailable({"xdotool", "curl", "xdg-open", "gst-launch-1.0", "nft"}))
            GTEST_SKIP() << *why;
        auto pair = InstancePair::make(directory_);
        ASSERT_TRUE(pair) << pair.error();
        service_ = std::move(pair->service);
        host_ = std::move(pair->host);
        viewer_ = std::move(pair->viewer);
    }

    void TearDown() override {
        if (blocked_) pass();
        // What both screens showed and both consoles printed when it failed stays for a look.
        if (HasFailure() && viewer_ && host_) keepForALook(directory_, *host_, *viewer_);
    }

    // Both sign in, each with a sound server of its own, and the host publishes its GameStream
    // endpoint. Skips without pulseaudio.
    void signInBoth() {
        const auto hostSound = lumaris::platform::testing::PulseServer::start(hostSound_);
        const auto viewerSound = lumaris::platform::testing::PulseServer::start(viewerSound_);
        if (!hostSound || !viewerSound) GTEST_SKIP() << "pulseaudio is needed";
        host_->setVariable(QStringLiteral("PULSE_SERVER"), QString::fromStdString(*hostSound));
        viewer_->setVariable(QStringLiteral("PULSE_SERVER"), QString::fromStdString(*viewerSound));
        ASSERT_TRUE(host_->signIn()) << host_->console().toStdString();
        ASSERT_TRUE(hostPublishedGameStream(*service_)) << "the host never published its GameStream endpoint";
        ASSERT_TRUE(viewer_->signIn()) << viewer_->console().toStdString();
    }

    // Chooses the viewer's connection mode ("auto" or "webrtc") on its settings screen, and comes
    // back to its home screen.
    void chooseMode(const QString& mode) {
        const qsizetype visits = homeVisits();
        ASSERT_TRUE(chooseConnectionMode(*viewer_, mode));
        ASSERT_TRUE(app::testing::waitUntil([&] { return homeVisits() > visits; }, std::chrono::seconds(20)))
            << "never back home";
    }

    // How often the viewer has gone to its home screen.
    qsizetype homeVisits() const { return viewer_->console().count(kHomeRoute); }

    std::optional<QPoint> connectButton() { return connectButtonOf(viewer_->screenshot()); }

    // Clicks "Connect" as a person does: once.
    void connectToHost() {
        std::optional<QPoint> connect;
        ASSERT_TRUE(
            app::testing::waitUntil([&] { return (connect = connectButton()).has_value(); }, std::chrono::seconds(60)))
            << "the viewer never offered to connect to the host";
        ASSERT_TRUE(viewer_->click(*connect));
        ++sessions_;
    }

    // The viewer shows the host's screen, fitted in its window, within `limit`. The host's screen
    // is read again only now and then: it barely changes, and each reading takes a while.
    void awaitPicture(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto window = viewer_->mainWindowGeometry();
        ASSERT_TRUE(window);
        const QRect picture = fittedRect(*window, kHostScreen);
        QImage host;
        int readings = 0;
        double difference = 255;
        const bool shown = app::testing::waitUntil(
            [&] {
                if (readings++ % 4 == 0) host = host_->screenshot();
                difference = meanDifference(viewer_->screenshot(), picture, host);
                return difference < 10;
            },
            limit);
        ASSERT_TRUE(shown) << "session " << sessions_ << " shows no picture (mean difference " << difference << ")";
    }

    // Where the toolbar shows its last action, "Exit session", when it shows: the white glyph in the
    // button right of the folder of its "File Manager".
    std::optional<QPoint> exitAction() {
        const QImage screen = viewer_->screenshot();
        const auto files = centreOfFill(screen, kFilesGlyph, 3, QRect(0, 8, kHostScreen.width(), 24));
        if (!files) return std::nullopt;
        const auto glyph = rightmostOf(screen, Qt::white, QRect(files->x() + 12, 8, 40, 24));
        // Its rightmost pixel lies a few pixels inside the button.
        return glyph ? std::optional(*glyph - QPoint(4, 0)) : std::nullopt;
    }

    // Leaves the remote page by the toolbar's "Exit session", as a person does, and waits for the
    // home screen. The toolbar's toggle starts at the page's top left: dragged off the toolbar's
    // row, then tapped until the toolbar shows (a tap may come before the drag's own toggle is
    // drawn and hide it again).
    void leaveSession() {
        const QPoint toggle(300, 300);
        ASSERT_TRUE(viewer_->drag(QPoint(27, 27), toggle));
        std::optional<QPoint> exit;
        ASSERT_TRUE(app::testing::waitUntil(
            [&] {
                if ((exit = exitAction())) return true;
                viewer_->click(toggle);
                return app::testing::waitUntil([&] { return (exit = exitAction()).has_value(); },
                                               std::chrono::seconds(5));
            },
            std::chrono::seconds(40)))
            << "session " << sessions_ << ": no toolbar";
        const qsizetype visits = homeVisits();
        ASSERT_TRUE(viewer_->click(*exit));
        ASSERT_TRUE(app::testing::waitUntil([&] { return homeVisits() > visits; }, std::chrono::seconds(30)))
            << "session " << sessions_ << " was never left";
        // The route changes a moment before the screen does: until then the picture of the host's
        // own home screen, with its own "Connect", is still there to be clicked.
        const auto window = viewer_->mainWindowGeometry();
        ASSERT_TRUE(window);
        const QRect picture = fittedRect(*window, kHostScreen);
        const QImage host = host_->screenshot();
        ASSERT_TRUE(app::testing::waitUntil([&] { return meanDifference(viewer_->screenshot(), picture, host) > 30; },
                                            std::chrono::seconds(10)))
            << "session " << sessions_ << ": the host's picture stayed after leaving";
    }

    // Sessions in a row, each shown and left.
    void sessionsInARow(int count) {
        for (int session = 0; session < count; ++session) {
            ASSERT_NO_FATAL_FAILURE(connectToHost());
            ASSERT_NO_FATAL_FAILURE(awaitPicture());
            ASSERT_NO_FATAL_FAILURE(leaveSession());
        }
    }

    // Applies `rules` (nftables rules with their verdicts) to the traffic between the instances,
    // until `pass`.
    void block(const QStringList& rules) {
        QString lines;
        for (const QString& rule : rules) lines += QStringLiteral("  %1\n").arg(rule);
        ASSERT_TRUE(
            runNft(QStringLiteral(
                       "table inet lumaris_block {\n chain input {\n  type filter hook input priority 0;\n%1 }\n}\n")
                       .arg(lines)));
        blocked_ = true;
    }
    void pass() {
        EXPECT_TRUE(runNft(QStringLiteral("delete table inet lumaris_block\n")));
        blocked_ = false;
    }

    // A GameStream start-up whose screen is left before any picture came: its launch and control
    // pass, its video does not, and nothing else passes between the instances either, so that no
    // path shows a picture however long leaving takes. The host is connected to again at once.
    void leaveAStartUpBeforeItsPictureAndConnectAgain() {
        ASSERT_NO_FATAL_FAILURE(block({
            QStringLiteral("tcp dport 47989 accept"),
            QStringLiteral("tcp sport 47989 accept"),
            QStringLiteral("udp dport ") + kGameStreamControlAndAudioPorts + QStringLiteral(" accept"),
            QStringLiteral("udp sport ") + kGameStreamControlAndAudioPorts + QStringLiteral(" accept"),
            QStringLiteral("meta l4proto udp drop"),
            QStringLiteral("ip daddr 10.77.0.1 meta l4proto tcp drop"),
        }));
        const qsizetype pages = viewer_->console().count(kRemotePage);
        ASSERT_NO_FATAL_FAILURE(connectToHost());
        ASSERT_TRUE(app::testing::waitUntil([&] { return viewer_->console().count(kRemotePage) > pages; },
                                            std::chrono::seconds(60)))
            << "no remote page";
        ASSERT_NO_FATAL_FAILURE(leaveSession());
        pass();
        ASSERT_NO_FATAL_FAILURE(connectToHost());
        ASSERT_NO_FATAL_FAILURE(awaitPicture());
        ASSERT_NO_FATAL_FAILURE(leaveSession());
    }

    // GameStream shows nothing, as on a path that loses its video: once the start-up gives up, the
    // same host comes through on WebRTC.
    void fallBackToWebRtcWhenGameStreamShowsNothing() {
        ASSERT_NO_FATAL_FAILURE(
            block({QStringLiteral("udp sport ") + kGameStreamVideoPorts + QStringLiteral(" drop")}));
        ASSERT_NO_FATAL_FAILURE(connectToHost());
        ASSERT_NO_FATAL_FAILURE(awaitPicture(std::chrono::seconds(120)));
        pass();
        ASSERT_NO_FATAL_FAILURE(leaveSession());
    }

    // The viewer ends the ordinary way, and its log tells each session's path: `gameStreamSessions`
    // of them showed GameStream, one fell back to WebRTC, and no offer came from a stale peer.
    void stopViewerAndCheckItsPaths(int gameStreamSessions) {
        ASSERT_TRUE(viewer_->stop()) << viewer_->console().toStdString();
        const QStringList records = viewer_->logRecords();
        const auto count = [&](const QString& text) { return records.filter(text).size(); };
        EXPECT_EQ(count(QStringLiteral("GameStream connection established after native first-frame decode")),
                  gameStreamSessions)
            << "each session on Auto showed GameStream, but the left one and the fallback";
        EXPECT_GE(count(QStringLiteral("Fresh authenticated WebRTC fallback authorized")), 1);
        EXPECT_EQ(count(QStringLiteral("Dropped main offer from stale/non-session peer")), 0);
    }

    QTemporaryDir directory_;
    lumaris::platform::testing::PulseServer hostSound_;
    lumaris::platform::testing::PulseServer viewerSound_;
    std::unique_ptr<app::testing::DevServiceProcess> service_;
    std::unique_ptr<ProgramInstance> host_;
    std::unique_ptr<ProgramInstance> viewer_;
    int sessions_ = 0;
    bool blocked_ = false;
};

}  // namespace lumaris::program::testing
