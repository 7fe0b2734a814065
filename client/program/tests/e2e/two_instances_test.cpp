#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <tuple>

#include "await_task.hpp"
#include "dev_service_process.hpp"
#include "instance_pair.hpp"
#include "licences_page_check.hpp"
#include "program_instance.hpp"
#include "pulse_server.hpp"
#include "screen_match.hpp"
#include "settings_screen.hpp"
#include "shared_content.hpp"
#include "sound_check.hpp"
#include "x_clipboard.hpp"
#include "x_event_witness.hpp"
#include "x_tool.hpp"
#include "xvfb_display.hpp"

namespace lumaris::program::testing {
namespace {

using app::testing::waitUntil;
using std::chrono::seconds;

const QString kSignedIn = QStringLiteral("[INFO] [AuthService] Signed in via desktop flow: dev.user@example.com");
// The quality sheet (the theme's container colour), a selected slider or tile, and a dialog's
// filled action.
const QColor kSheet(240, 237, 246);
const QColor kSelected(0x21, 0x96, 0xf3);
const QColor kDialogAction(0x5d, 0x60, 0xc9);
// The bitrate slider's handle is no taller than this.
constexpr int kHandleHeight = 30;
// How far right of the bitrate slider's handle, at its low end, its groove still reaches.
constexpr int kGrooveReach = 280;
// A line typed on a German keyboard; most of its keys other than letters, and z and y, type
// something else on a US one.
const QString kGermanLine = QStringLiteral("Zw\u00f6lf \u00c4pfel? Ja, s\u00fc\u00df & yes: 3/4 #47");
// Keys of a German keyboard by X keycode, each chord pressed in order and released in reverse:
// AltGr (Right Alt) with Q E 7 8 9 0 ß + and the ISO key beside left Shift; that ISO key alone and
// with Shift; Num Lock, the keypad's 0 to 9, decimal key, / * - + and Enter, Num Lock again. Then
// what they type on a German keyboard.
constexpr int kAltGr = 108, kLeftShift = 50, kIsoKey = 94, kNumLock = 77;
// clang-format off
const QList<QList<int>> kGermanKeys = {
    {kAltGr, 24}, {kAltGr, 26}, {kAltGr, 16}, {kAltGr, 17}, {kAltGr, 18}, {kAltGr, 19}, {kAltGr, 20}, {kAltGr, 35},
    {kAltGr, kIsoKey}, {kIsoKey}, {kLeftShift, kIsoKey},
    {kNumLock}, {90}, {87}, {88}, {89}, {83}, {84}, {85}, {79}, {80}, {81}, {91}, {106}, {63}, {82}, {86}, {104}, {kNumLock},
};
// clang-format on
const QString kGermanKeysTyped = QStringLiteral("@\u20ac{[]}\\~|<>0123456789,/*-+\r");
// Each instance's X server, as the test support starts it.
const QSize kScreen(lumaris::testing::XvfbServer::kWidth, lumaris::testing::XvfbServer::kHeight);

// The file manager's path bar, and a selected entry's row.
const QColor kPathBar(240, 237, 246);
const QColor kSelectedRow(204, 205, 255);
// The folder glyph of the toolbar's "File Manager".
const QColor kFolderGlyph(255, 227, 108);
// The file manager's app bar actions, counted from its right end.
constexpr int kDownloadAction = 2;
constexpr int kUploadAction = 3;

// The centre of an app bar action of the window: square buttons of 30 pixels, 4 apart, the last
// one 8 from the right edge.
QPoint appBarAction(QRect window, int fromRight) {
    return QPoint(window.right() - 8 - 15 - fromRight * 34, window.top() + 28);
}

// Where a point of the host's screen appears in the viewer's fitted picture, and back.
QPoint toViewer(QRect picture, QPointF host) {
    return QPoint(qRound(picture.x() + host.x() * picture.width() / kScreen.width()),
                  qRound(picture.y() + host.y() * picture.height() / kScreen.height()));
}
QPointF toHost(QRect picture, QPoint viewer) {
    return QPointF((viewer.x() - picture.x()) * double(kScreen.width()) / picture.width(),
                   (viewer.y() - picture.y()) * double(kScreen.height()) / picture.height());
}

// How many threads of each name a process runs, as /proc lists them.
QMap<QString, int> threadsOf(qint64 process) {
    QMap<QString, int> threads;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(process);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks + u'/' + task + QStringLiteral("/comm"));
        if (name.open(QIODevice::ReadOnly)) ++threads[QString::fromUtf8(name.readAll()).trimmed()];
    }
    return threads;
}

// The names of which `now` runs more threads than `before`. The process-wide dispatch threads are
// left out: like the system's, they grow when all of them are busy and stay.
QStringList added(const QMap<QString, int>& before, const QMap<QString, int>& now) {
    QStringList names;
    for (auto thread = now.begin(); thread != now.end(); ++thread) {
        if (thread.key() == u"lumaris-queue") continue;
        if (thread.value() > before.value(thread.key())) names << thread.key();
    }
    return names;
}

// The established TCP connections of this network on `port`, as ss lists them.
QStringList connectionsOn(int port) {
    QProcess ss;
    ss.start(QStringLiteral("ss"), {"-Htn", "state", "established", QStringLiteral("( sport = :%1 )").arg(port)});
    if (!ss.waitForFinished(10000)) return {QStringLiteral("ss did not answer")};
    return QString::fromUtf8(ss.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

// A host and a viewer: two instances of the program, each on an X server and in a home of its
// own, against one service double on the loopback of the test's own network.
class TwoInstancesTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        if (const auto why = InstancePair::unavailable({"xdotool", "curl", "xdg-open", "gst-launch-1.0", "xev",
                                                        "stdbuf", "ss", "parec", "xclip", "setxkbmap"}))
            GTEST_SKIP() << *why;
        auto pair = InstancePair::make(directory_);
        ASSERT_TRUE(pair) << pair.error();
        service_ = std::move(pair->service);
        host_ = std::move(pair->host);
        viewer_ = std::move(pair->viewer);
    }

    void TearDown() override {
        if (HasFailure() && viewer_ && host_) keepForALook(directory_, *host_, *viewer_);
    }

    // Where the viewer shows the host's screen, once it does.
    QRect shownPicture() {
        const auto window = viewer_->mainWindowGeometry();
        if (!window) return {};
        const QRect picture = fittedRect(*window, kScreen);
        double difference = 255;
        const bool shown = waitUntil(
            [&] {
                difference = meanDifference(viewer_->screenshot(), picture, host_->screenshot());
                return difference < 10;
            },
            seconds(60));
        EXPECT_TRUE(shown) << "mean difference " << difference;
        return shown ? picture : QRect();
    }

    // The viewer's "Connect" under the host in its list, once it offers it.
    void connectToHost() {
        std::optional<QPoint> connect;
        ASSERT_TRUE(
            waitUntil([&] { return (connect = connectButtonOf(viewer_->screenshot())).has_value(); }, seconds(60)))
            << "the viewer never offered to connect to the host";
        ASSERT_TRUE(viewer_->click(*connect));
    }

    // Types through the viewer into a text field on the host's screen, first clicking into it
    // through the viewer unless the viewer has the keys already.
    void typeIntoHost(QRect picture, const QString& text, bool clickFirst = true) {
        typeIntoHost(
            picture, text, [&] { return viewer_->type(text); }, clickFirst);
    }

    // The same with `typeOnViewer` typing on the viewer's keyboard what the field must then hold.
    void typeIntoHost(QRect picture, const QString& text, const std::function<bool()>& typeOnViewer,
                      bool clickFirst = true) {
        XEventWitness field;
        ASSERT_TRUE(field.start(host_->display(), QRect(1000, 600, 240, 150)));
        // The field shows on the viewer once the host's screen with it has come through.
        ASSERT_FALSE(shownPicture().isEmpty());
        if (clickFirst) {
            ASSERT_TRUE(viewer_->click(toViewer(picture, field.area().center())));
            EXPECT_TRUE(waitUntil([&] { return field.buttonPresses() >= 1; }, seconds(20)))
                << "the click never reached the host's display";
        }
        ASSERT_TRUE(field.focus());
        ASSERT_TRUE(typeOnViewer());
        EXPECT_TRUE(waitUntil([&] { return field.typed() == text; }, seconds(20)))
            << "the host's field holds \"" << field.typed().toStdString() << "\"";
    }

    // With both keyboards German, a line typed on the viewer's keys, then the characters of AltGr
    // and the ISO key and the keypad's, reach the host as a German keyboard plugged into it would
    // type them; then both keyboards are US again.
    void typeOnGermanKeyboards(QRect picture) {
        const auto useLayout = [](ProgramInstance& instance, const char* layout) {
            return runOnDisplay(instance.display(), QStringLiteral("setxkbmap"), {"-layout", layout}).has_value();
        };
        ASSERT_TRUE(useLayout(*host_, "de") && useLayout(*viewer_, "de"));
        ASSERT_NO_FATAL_FAILURE(typeIntoHost(picture, kGermanLine + kGermanKeysTyped, [&] {
            return viewer_->type(kGermanLine) && viewer_->press(kGermanKeys);
        }));
        ASSERT_TRUE(useLayout(*host_, "us") && useLayout(*viewer_, "us"));
    }

    // Raises the bitrate by one step in the viewer's quality dialog and applies it: the toolbar's
    // toggle (at the screen's top left, the window filling the screen) moved away, its settings button,
    // "Quality Settings" on the sheet it opens, the dialog scrolled to its end, a click on the slider's groove right of
    // its handle, "Apply".
    void raiseBitrateOneStep() {
        const auto window = viewer_->mainWindowGeometry();
        ASSERT_TRUE(window);
        std::optional<QPoint> gear;
        ASSERT_NO_FATAL_FAILURE(showToolbar(gear));
        ASSERT_TRUE(viewer_->click(*gear));
        std::optional<QPoint> sheet;
        // The sheet rises from the window's bottom edge; above it the host's picture may show the
        // same colour (the host's own screens are drawn in that theme too).
        const QRect bottom(window->x(), window->bottom() - window->height() / 8, window->width(), window->height() / 8);
        ASSERT_TRUE(
            waitUntil([&] { return (sheet = centreOfFill(viewer_->screenshot(), kSheet, 500, bottom)).has_value(); },
                      seconds(10)))
            << "no quality sheet"
            << viewer_->screenshot(QDir::temp().filePath(QStringLiteral("no_quality_sheet.png"))).isNull();
        ASSERT_TRUE(viewer_->click(*sheet));
        // The dialog does not always open over the window's centre, and a busy machine maps it a
        // moment after the click.
        std::optional<QRect> dialog;
        ASSERT_TRUE(waitUntil(
            [&] { return (dialog = viewer_->windowGeometry(QStringLiteral("Quality Settings"))).has_value(); },
            seconds(10)))
            << "no quality dialog";
        const QPoint centre = dialog->center();
        std::optional<QPoint> handle;
        std::optional<QRect> fill;
        ASSERT_TRUE(waitUntil(
            [&] {
                viewer_->wheel(centre, 15);
                // The handle of a slider at its low end: a disc at the dialog's left edge, in its lower
                // half once the dialog shows its end. The resolution tiles above show the same colour
                // there while the dialog scrolls, taller than any disc; and while it still scrolls, the
                // handle moves between two looks.
                const QRect edge(dialog->left() + 7, centre.y(), 75, dialog->bottom() - centre.y());
                fill = fillOf(viewer_->screenshot(), kSelected, 16, edge);
                const auto seen =
                    fill && fill->height() <= kHandleHeight ? std::optional(fill->center()) : std::nullopt;
                const bool settled = seen && seen == handle;
                handle = seen;
                return settled;
            },
            seconds(20)))
            << "no bitrate slider in the dialog at " << dialog->x() << "," << dialog->y() << " " << dialog->width()
            << "x" << dialog->height() << "; its colour filled "
            << (fill
                    ? QStringLiteral("%1,%2 %3x%4").arg(fill->x()).arg(fill->y()).arg(fill->width()).arg(fill->height())
                    : QStringLiteral("nothing"))
                   .toStdString()
            << viewer_->screenshot(QDir::temp().filePath(QStringLiteral("no_bitrate_slider.png"))).isNull();
        ASSERT_TRUE(viewer_->click(QPoint(handle->x() + kGrooveReach, handle->y())));
        std::optional<QPoint> apply;
        ASSERT_TRUE(waitUntil(
            [&] {
                const QRect below(handle->x(), handle->y() + 60, 500, 200);
                const QImage screen = viewer_->screenshot();
                apply = centreOfFill(screen, kDialogAction, 100, below);
                if (!apply) apply = centreOfFill(screen, kPrimary, 100, below);
                return apply.has_value();
            },
            seconds(10)))
            << "no \"Apply\"" << viewer_->screenshot(QDir::temp().filePath(QStringLiteral("no_apply.png"))).isNull();
        ASSERT_TRUE(viewer_->click(*apply));
    }

    // Shows the remote page's toolbar: its toggle (at the screen's top left, the window filling the
    // screen, before the toolbar's buttons) moved away, then tapped unless the move showed the
    // toolbar. `gear` is where the toolbar's settings button shows.
    void showToolbar(std::optional<QPoint>& gear) {
        ASSERT_TRUE(viewer_->drag(QPoint(27, 27), QPoint(300, 300)));
        // The toggle shows and hides the toolbar, whose white settings glyph then shows on black.
        const QRect settings(54, 8, 24, 24);
        const auto toolbarShown = [&] { return centreOfFill(viewer_->screenshot(), Qt::white, 3, settings); };
        if (!waitUntil([&] { return toolbarShown().has_value(); }, seconds(3))) {
            ASSERT_TRUE(viewer_->click(QPoint(300, 300)));
        }
        ASSERT_TRUE(waitUntil([&] { return (gear = toolbarShown()).has_value(); }, seconds(10))) << "no toolbar";
    }

    // Text, then a picture too large for one clipboard message, copied on either side is pasted
    // on the other.
    void exchangeClipboards() {
        XClipboard host(host_->display());
        XClipboard viewer(viewer_->display());
        for (const auto& [from, to, text] : {std::tuple(&host, &viewer, QStringLiteral("Copied on the host 47")),
                                             std::tuple(&viewer, &host, QStringLiteral("Copied on the viewer 47"))}) {
            ASSERT_TRUE(from->copyText(text));
            EXPECT_TRUE(waitUntil([&] { return to->pastedText() == text; }, seconds(20)))
                << "\"" << text.toStdString() << "\" is pasted as \""
                << to->pastedText().value_or(QString()).toStdString() << "\"";
        }
        const QSize size(160, 120);
        for (const auto& [from, to, seed] : {std::tuple(&host, &viewer, 1U), std::tuple(&viewer, &host, 2U)}) {
            const QImage picture = noisePicture(seed, size);
            ASSERT_TRUE(from->copyImage(pngOf(picture)));
            EXPECT_TRUE(
                waitUntil([&] { return pictureOf(to->pastedImage().value_or(QByteArray())) == picture; }, seconds(20)))
                << "the picture copied on the " << (from == &host ? "host" : "viewer") << " is never pasted";
        }
    }

    // A file of noise goes each way through the file manager, which the remote page's toolbar
    // opens: one downloaded from a folder of the host's home into a folder of the viewer's, one
    // uploaded from the viewer's home into that folder of the host. Escape then leaves the file
    // manager for the session, whose picture shows again and which takes the keys again.
    void exchangeFiles() {
        constexpr qint64 kSize = 20 * 1024 * 1024;
        const QString hostFolder = host_->home() + QStringLiteral("/exchange");
        const QString downloads = viewer_->home() + QStringLiteral("/downloads");
        ASSERT_TRUE(QDir().mkpath(hostFolder) && QDir().mkpath(downloads));
        const QByteArray toViewer = writeNoiseFile(hostFolder + QStringLiteral("/to-viewer.bin"), kSize, 3);
        const QString upload = viewer_->home() + QStringLiteral("/to-host.bin");
        const QByteArray toHost = writeNoiseFile(upload, kSize, 4);
        ASSERT_FALSE(toViewer.isEmpty() || toHost.isEmpty());
        const auto window = viewer_->mainWindowGeometry();
        ASSERT_TRUE(window);

        std::optional<QPoint> gear;
        ASSERT_NO_FATAL_FAILURE(showToolbar(gear));
        const auto files = centreOfFill(viewer_->screenshot(), kFolderGlyph, 3, QRect(0, 0, kScreen.width(), 40));
        ASSERT_TRUE(files) << "no \"File Manager\" on the toolbar";
        ASSERT_TRUE(viewer_->click(*files));
        // The path bar spans the whole window, as nothing on the remote page does.
        std::optional<QPoint> pathBar;
        ASSERT_TRUE(waitUntil(
            [&] {
                return (pathBar = centreOfFill(viewer_->screenshot(), kPathBar, window->width() - 2, *window))
                    .has_value();
            },
            seconds(20)))
            << "no file manager";
        ASSERT_TRUE(viewer_->click(*pathBar));
        ASSERT_TRUE(viewer_->typeInto(QStringLiteral("Go to remote path"), hostFolder));

        // The folder's one file, in the row under the path bar, selected once it is listed.
        const QPoint row(window->center().x(), pathBar->y() + 45);
        const auto selected = [&] {
            return centreOfFill(viewer_->screenshot(), kSelectedRow, window->width() - 2, *window).has_value();
        };
        ASSERT_TRUE(waitUntil(
            [&] {
                viewer_->click(row);
                return waitUntil(selected, seconds(2));
            },
            seconds(30)))
            << "the host's file was never listed"
            << viewer_->screenshot(QDir::temp().filePath(QStringLiteral("never_listed.png"))).isNull();
        ASSERT_TRUE(viewer_->click(appBarAction(*window, kDownloadAction)));
        ASSERT_TRUE(viewer_->typeInto(QStringLiteral("Choose download folder"), downloads));
        const QString downloaded = downloads + QStringLiteral("/to-viewer.bin");
        EXPECT_TRUE(waitUntil([&] { return sha256Of(downloaded) == toViewer; }, seconds(120)))
            << "the download holds " << QFileInfo(downloaded).size() << " bytes";

        ASSERT_TRUE(viewer_->click(appBarAction(*window, kUploadAction)));
        ASSERT_TRUE(viewer_->typeInto(QStringLiteral("Upload"), upload));
        const QString uploaded = hostFolder + QStringLiteral("/to-host.bin");
        EXPECT_TRUE(waitUntil([&] { return sha256Of(uploaded) == toHost; }, seconds(120)))
            << "the upload holds " << QFileInfo(uploaded).size() << " bytes";

        ASSERT_TRUE(viewer_->key(QStringLiteral("Escape")));
        EXPECT_TRUE(waitUntil(
            [&] { return !centreOfFill(viewer_->screenshot(), kPathBar, window->width() - 2, *window).has_value(); },
            seconds(10)))
            << "the file manager stays"
            << viewer_->screenshot(QDir::temp().filePath(QStringLiteral("file_manager_stays.png"))).isNull();
        const QRect picture = shownPicture();
        ASSERT_FALSE(picture.isEmpty());
        ASSERT_NO_FATAL_FAILURE(typeIntoHost(picture, QStringLiteral("Back 47"), false));
    }

    // Over WebRTC: the host's screen fitted in the viewer's window; the viewer's pointer, clicks and
    // typing land on the host; the two share their clipboards; files go each way.
    void driveTheHostOverWebRtc() {
        ASSERT_NO_FATAL_FAILURE(connectToHost());
        ASSERT_TRUE(viewer_->printed(QStringLiteral("[RemoteSession] onTrack fired - kind: video")))
            << viewer_->console().toStdString();

        const QRect picture = shownPicture();
        ASSERT_FALSE(picture.isEmpty());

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
        ASSERT_NO_FATAL_FAILURE(typeIntoHost(picture, QStringLiteral("WebRTC 47")));
        ASSERT_NO_FATAL_FAILURE(typeOnGermanKeyboards(picture));
        ASSERT_NO_FATAL_FAILURE(exchangeClipboards());
        ASSERT_NO_FATAL_FAILURE(exchangeFiles());
    }

    // Chooses "WebRTC only" as the viewer's connection mode on its settings screen, and comes back.
    void chooseWebRtcOnly() { ASSERT_TRUE(chooseConnectionMode(*viewer_, QStringLiteral("webrtc"))); }

    // Both sign in, each with a sound server of its own, and the host publishes its GameStream
    // endpoint. Skips without pulseaudio.
    void signInForGameStream() {
        const auto hostSound = lumaris::platform::testing::PulseServer::start(hostSound_.server);
        const auto viewerSound = lumaris::platform::testing::PulseServer::start(viewerSound_.server);
        if (!hostSound || !viewerSound) return;
        hostSound_.address = QString::fromStdString(*hostSound);
        viewerSound_.address = QString::fromStdString(*viewerSound);
        host_->setVariable(QStringLiteral("PULSE_SERVER"), *hostSound_.address);
        viewer_->setVariable(QStringLiteral("PULSE_SERVER"), *viewerSound_.address);
        ASSERT_NO_FATAL_FAILURE(signIn(*host_));
        ASSERT_TRUE(hostPublishedGameStream(*service_)) << "the host never published its GameStream endpoint";
        ASSERT_NO_FATAL_FAILURE(signIn(*viewer_));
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
    struct Sound {
        lumaris::platform::testing::PulseServer server;
        std::optional<QString> address;
        bool running() const { return address.has_value(); }
    };
    Sound hostSound_;
    Sound viewerSound_;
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

// Both paths as a person meets them, each instance signed in once. Over GameStream the host shares
// its screen and its sound, the viewer shows that screen, clicks and types into a field on it and
// hears the host. Leaving ends the host's side: no connection stays, and a second session leaves
// no more threads behind than the first (the process-wide dispatch threads stay, as the system's
// do). Then the viewer, started again, chooses "WebRTC only" in its settings and meets the host
// over WebRTC. The licences page names every library that the two windowed programs mapped on
// either path.
TEST_F(TwoInstancesTest, AViewerMeetsTheHostOverGameStreamThenOverWebRtcAndLeavesNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(signInForGameStream());
    if (!hostSound_.running()) GTEST_SKIP() << "pulseaudio is needed";
    const QString hostSound = *hostSound_.address;
    const QString viewerSound = *viewerSound_.address;
    const auto idle = threadsOf(host_->processId());

    ASSERT_NO_FATAL_FAILURE(connectToHost());
    const QRect picture = shownPicture();
    ASSERT_FALSE(picture.isEmpty());
    ASSERT_NO_FATAL_FAILURE(typeIntoHost(picture, QStringLiteral("Lumaris 47")));
    ASSERT_NO_FATAL_FAILURE(typeOnGermanKeyboards(picture));
    // The host's answer reaches the viewer's log while the tone below plays.
    ASSERT_NO_FATAL_FAILURE(raiseBitrateOneStep());
    {
        const Tone tone(hostSound);
        ASSERT_TRUE(tone.playing());
        const QString sink = QString::fromLatin1(lumaris::platform::testing::PulseServer::kSink);
        double heard = 0;
        EXPECT_TRUE(waitUntil([&] { return (heard = loudness(viewerSound, sink, std::chrono::seconds(1))) > 1000; },
                              seconds(30)))
            << "the viewer played the host's tone at " << heard;
    }
    EXPECT_TRUE(threadsOf(host_->processId()).contains(QStringLiteral("threaded-ml"))) << "the host captured no sound";
    QStringList mapped = viewer_->mappedLibraries();

    ASSERT_TRUE(viewer_->stop()) << viewer_->console().toStdString();
    EXPECT_FALSE(viewer_->logRecords()
                     .filter(QStringLiteral(
                         "[INFO] [GameStreamSession] Host committed GameStream quality 1280x800 11000kbps@60fps "))
                     .isEmpty())
        << viewer_->logRecords().join(u'\n').toStdString();
    // On "Auto" the viewer takes the best codec the host offers; this host's H.265 encoder is
    // software, too slow for a live stream, so it offers H.264 alone.
    EXPECT_FALSE(viewer_->logRecords().filter(QStringLiteral("Stream launched successfully with h264 ")).isEmpty())
        << viewer_->logRecords().join(u'\n').toStdString();
    // The program's own native receiver took the stream, not App's receive worker beside it.
    EXPECT_FALSE(viewer_->logRecords()
                     .filter(QStringLiteral("[GameStreamSession] GameStream video transport: native UDP/FEC/decoder"))
                     .isEmpty())
        << viewer_->logRecords().join(u'\n').toStdString();
    const auto ended = [] { return connectionsOn(47989).isEmpty(); };
    EXPECT_TRUE(waitUntil(ended, seconds(30))) << connectionsOn(47989).join(u'\n').toStdString();
    // The sound capture ends with the session.
    QMap<QString, int> afterFirst;
    EXPECT_TRUE(waitUntil(
        [&] {
            return !added(idle, afterFirst = threadsOf(host_->processId())).contains(QStringLiteral("threaded-ml"));
        },
        seconds(30)));

    ASSERT_TRUE(viewer_->start());
    ASSERT_TRUE(viewer_->printed(QStringLiteral("[SignalingService] Registered with client ID: ")))
        << viewer_->console().toStdString();
    ASSERT_NO_FATAL_FAILURE(connectToHost());
    ASSERT_FALSE(shownPicture().isEmpty());
    ASSERT_TRUE(viewer_->stop()) << viewer_->console().toStdString();
    EXPECT_TRUE(waitUntil(ended, seconds(30))) << connectionsOn(47989).join(u'\n').toStdString();
    QStringList left;
    EXPECT_TRUE(
        waitUntil([&] { return (left = added(afterFirst, threadsOf(host_->processId()))).isEmpty(); }, seconds(30)))
        << "threads the second session left on the host: " << left.join(u' ').toStdString();

    ASSERT_TRUE(viewer_->start());
    ASSERT_TRUE(viewer_->printed(QStringLiteral("[SignalingService] Registered with client ID: ")))
        << viewer_->console().toStdString();
    ASSERT_NO_FATAL_FAILURE(chooseWebRtcOnly());
    ASSERT_NO_FATAL_FAILURE(driveTheHostOverWebRtc());
    mapped << viewer_->mappedLibraries() << host_->mappedLibraries();
    mapped.removeDuplicates();
    EXPECT_EQ(app::testing::librariesMissingFromTheLicencesPage(mapped), QStringList());
    EXPECT_TRUE(viewer_->stop()) << viewer_->console().toStdString();
    EXPECT_TRUE(host_->printed(QStringLiteral("[SignalingService] Received message: PeerDisconnected"), seconds(30)));

    EXPECT_TRUE(host_->stop()) << host_->console().toStdString();
    const QStringList records = host_->logRecords();
    // One for each of the three sessions.
    EXPECT_EQ(
        records.filter(QRegularExpression(QStringLiteral("^\\[INFO\\] \\[HostService\\] Viewer \\S+ disconnected$")))
            .size(),
        3)
        << records.join(u'\n').toStdString();
    EXPECT_TRUE(records.filter(QStringLiteral("Failed to revoke GameStream viewer")).isEmpty());
}

}  // namespace
}  // namespace lumaris::program::testing
