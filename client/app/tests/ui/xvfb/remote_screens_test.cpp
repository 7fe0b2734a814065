/*
 * Drives the remote toolbar, the dialogs it opens and the host screen with real mouse clicks and
 * compares the texts and signals that result. A test prepares the fake connection, viewer or
 * clock, mounts one page in a fresh root window through `show`, then acts and reads back labels,
 * tooltips, notices and recorded calls. The fakes stay under the test's control while a page is
 * up, so host answers and timeouts are triggered by hand instead of waited for. Mounting another
 * page destroys the previous one, and dialogs are looked up across the whole application, so a
 * loop has to close its dialog before the next round.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "../remote_control_fakes.hpp"
#include "fake_clock.hpp"
#include "memory_preference_store.hpp"
#include "qt_printers.hpp"
#include "screen_texts.hpp"
#include "ui/app_theme.hpp"
#include "ui/screens/host_screen.hpp"
#include "ui/widgets/choice_tile.hpp"
#include "ui/widgets/quality_settings_dialog.hpp"
#include "ui/widgets/remote_toolbar.hpp"
#include "ui/widgets/snack_bar.hpp"
#include "xvfb_display.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::textsOf;

// A loopback address that only serves to construct the settings notifier below.
const ServiceUrlConfig kUrls{.defaultBaseUrl = QStringLiteral("http://127.0.0.1:1")};

// The last mode has a refresh rate of 0, which the dialog must show as a blank second line instead
// of "0 Hz".
const std::vector<HostDisplayMode> kModes{{3840, 2160, 60}, {2560, 1440, 144}, {1920, 1080, 60}, {1280, 720, 0}};

// The remote toolbar, its dialogs and the host screen on the test's own X server inside a themed
// root, with their texts checked and their pictures kept for a person to look at.
class RemoteScreensTest : public ::testing::Test {
protected:
    void SetUp() override { LUMARIS_REQUIRE_XVFB(); }

    // The layout reparents `screen` to the new root, so callers pass a bare `new` and never delete
    // it. Assigning `root_` deletes the former root with everything in it, so widget pointers from
    // an earlier call are dead afterwards.
    void show(QWidget* screen, int width, int height, const ThemeData& theme = AppTheme::light()) {
        root_ = std::make_unique<QWidget>();
        applyTheme(*root_, theme);
        auto* layout = new QVBoxLayout(root_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(screen);
        root_->resize(width, height);
        root_->show();
        root_->activateWindow();
        // Activation is asynchronous on X11, so this runs the event loop until the window is
        // active. A failed ASSERT leaves only this helper: the failure is recorded, but the
        // calling test goes on.
        ASSERT_TRUE(QTest::qWaitForWindowActive(root_.get()));
        // Gives layout and painting that are still queued after activation a chance to run before
        // positions are measured.
        QTest::qWait(50);
    }

    // The toolbar over a dark page, as the remote screen shows it.
    RemoteToolbar* showToolbar(int width, const RemoteToolbarModel& model, const ThemeData& theme = AppTheme::dark()) {
        // The page becomes the toolbar's parent, which is why tests look for notices on
        // `toolbar->parentWidget()`. The height is fixed at 360 because only the width matters to
        // the toolbar's arrangement here.
        auto* page = new QWidget;
        page->setObjectName(QStringLiteral("remotePage"));
        auto* column = new QVBoxLayout(page);
        column->setContentsMargins(0, 0, 0, 0);
        // The lambda reads `newWindow_` when the button is clicked, not when the toolbar is built,
        // so a test can swap in a failing function while the toolbar is already showing.
        auto* toolbar =
            new RemoteToolbar({connection_, viewer_, settings_, clock_, [this](const QRect&) { return newWindow_(); }});
        toolbar->setModel(model);
        column->addWidget(toolbar);
        // Takes up the remaining height, so the toolbar stays at the top of the page.
        column->addStretch();
        show(page, width, 360, theme);
        return toolbar;
    }

    // Tooltips of the toolbar's shown buttons, left to right.
    static QStringList actionsOf(const QWidget& toolbar) {
        // `findChildren` follows the object tree, not the screen, so each tooltip is paired with
        // its button's x position in toolbar coordinates and sorted by it. Buttons at the same x
        // would fall back to tooltip order.
        std::vector<std::pair<int, QString>> actions;
        for (auto* button : toolbar.findChildren<QToolButton*>()) {
            // `isVisibleTo` asks whether the button would show if the toolbar does, so buttons
            // hidden by the model drop out whatever the state of the window around them.
            if (button->isVisibleTo(&toolbar))
                actions.emplace_back(button->mapTo(&toolbar, QPoint()).x(), button->toolTip());
        }
        std::sort(actions.begin(), actions.end());
        QStringList ordered;
        for (const auto& [x, tooltip] : actions) ordered << tooltip;
        return ordered;
    }

    // Checks labels only, and only horizontally. `QRect::right()` is left + width - 1, hence the
    // strict comparison: in a root 400 wide, a label at x 300 with width 100 ends at 399 and
    // passes. EXPECT lets one run name every label that sticks out.
    void expectEverythingInside(const QWidget& root) const {
        for (QLabel* label : root.findChildren<QLabel*>()) {
            if (!label->isVisibleTo(&root)) continue;
            const QRect area(label->mapTo(&root, QPoint(0, 0)), label->size());
            EXPECT_TRUE(area.left() >= 0 && area.right() < root.width()) << label->text().toStdString();
        }
    }

    // `grab` renders the given widget with its children, so a dialog, being a window of its own,
    // has to be passed itself to get into a picture. A second call with the same name overwrites
    // the first file.
    void saveScreenshot(QWidget& widget, const QString& name) {
        QTest::qWait(50);
        // `mkpath` also succeeds when the directory already exists, so each call can repeat it.
        ASSERT_TRUE(QDir().mkpath(QStringLiteral(LUMARIS_SCREENSHOT_DIR)));
        const QString path = QStringLiteral(LUMARIS_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
        EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
    }

    // Searches the top-level windows of the whole application, in no dependable order, so the
    // result is only certain while at most one dialog is visible. The wait lets a dialog that was
    // just opened or closed reach its new state; null is how tests prove that one has closed.
    QDialog* openDialog() const {
        QTest::qWait(50);
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(window); dialog != nullptr && dialog->isVisible()) return dialog;
        }
        return nullptr;
    }

    // Accepts a match on the button's own text, its tooltip, or the first label inside it, since
    // tool buttons carry only a tooltip and composed buttons may draw their caption in a child
    // label. The match is exact, so "Restart" does not find "Restart host PC". Hidden and disabled
    // buttons are returned too.
    QAbstractButton* buttonIn(const QWidget& root, const QString& text) const {
        for (auto* candidate : root.findChildren<QAbstractButton*>()) {
            const auto* label = candidate->findChild<QLabel*>();
            if (candidate->text() == text || candidate->toolTip() == text ||
                (label != nullptr && label->text() == text))
                return candidate;
        }
        return nullptr;
    }

    // An empty string means that no notice is showing, so comparing with the expected message also
    // fails when no bar appeared.
    QString noticeOn(const QWidget& page) const {
        const SnackBar* bar = SnackBar::current(page);
        return bar != nullptr ? bar->message() : QString();
    }

    // Members are built in this order and destroyed in reverse: `settings_` is constructed on
    // `store_` and must follow it, and `root_` stands last so that the widgets go before the fakes
    // and settings they work with.
    testing::MemoryPreferenceStore store_;
    SettingsNotifier settings_{store_, kUrls};
    testing::FakeClock clock_;
    testing::FakeConnectionControls connection_;
    testing::FakeViewerControls viewer_;
    // Opening a window succeeds by default; a test that wants the failure notice replaces this
    // function.
    std::function<std::expected<void, QString>()> newWindow_ = [] { return std::expected<void, QString>(); };
    std::unique_ptr<QWidget> root_;
};

// Tooltips in left-to-right order for a windowed session with no monitor picker. Actions further
// right are appended by the test.
const QStringList kCommonActions{"Settings", "Fullscreen", "New window — connect to any device"};

TEST_F(RemoteScreensTest, ToolbarOffersHostControlsOnlyToCapableWindowsHosts) {
    // Host controls need both a Windows host and the capability, so each condition is dropped once
    // on its own. The first platform string has padding and a capital letter, so it passes only if
    // the name is trimmed and compared without regard to case.
    const struct {
        const char* name;
        int width;
        const char* platform;
        bool capable;
        bool hostControls;
    } cases[] = {
        {"remote_toolbar_windows_wide", 900, " Windows ", true, true},
        {"remote_toolbar_windows_narrow", 420, "windows", true, true},
        {"remote_toolbar_windows_without_capability", 900, "windows", false, false},
        {"remote_toolbar_macos_narrow", 600, "macos", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteToolbar* toolbar = showToolbar(
            c.width, {.sessionId = QStringLiteral("s1"), .hostPlatform = c.platform, .hostControlCapable = c.capable});
        QStringList expected = kCommonActions;
        if (c.hostControls)
            expected << "Ctrl+Alt+Del (host)"
                     << "Restart host PC";
        expected << "File Manager"
                 << "Exit session";
        EXPECT_EQ(actionsOf(*toolbar), expected);
        for (auto* button : toolbar->findChildren<QToolButton*>()) {
            if (!button->isVisibleTo(toolbar)) continue;
            // x + width is the first column past the button, so a button that ends exactly at the
            // window's edge still fits. In the 420 wide case this shows that the whole row shrinks
            // instead of running off the page.
            EXPECT_LE(button->mapTo(root_.get(), QPoint()).x() + button->width(), c.width)
                << button->toolTip().toStdString();
        }
        saveScreenshot(*root_, QString::fromLatin1(c.name));
    }
}

TEST_F(RemoteScreensTest, ToolbarShowsTheMonitorPickerOnceSeveralMonitorsAreKnown) {
    // Set before the toolbar exists, because the toolbar already has its monitor request counted
    // by the time it is shown.
    viewer_.monitors = 1;
    RemoteToolbar* toolbar = showToolbar(700, {.isFullscreen = true});
    EXPECT_EQ(actionsOf(*toolbar), (QStringList{"Settings", "Exit fullscreen", "New window — connect to any device",
                                                "File Manager", "Exit session"}));
    EXPECT_EQ(viewer_.monitorInfoRequests, 1);
    // Three monitors with index 1 current. Indexes count from 0 and captions from 1, so the picker
    // shows "2" and "Monitor 2" is checked.
    Q_EMIT viewer_.monitorInfoReceived(3, 1);
    QTest::qWait(20);
    EXPECT_EQ(actionsOf(*toolbar), (QStringList{"Settings", "Exit fullscreen", "Select host monitor",
                                                "New window — connect to any device", "File Manager", "Exit session"}));
    auto* picker = qobject_cast<QToolButton*>(buttonIn(*toolbar, QStringLiteral("Select host monitor")));
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->text(), "2");
    QStringList items;
    // A trailing asterisk marks the checked entry, so one list comparison covers both captions and
    // selection.
    for (QAction* action : picker->menu()->actions()) items << action->text() + (action->isChecked() ? "*" : "");
    EXPECT_EQ(items, (QStringList{"Monitor 1", "Monitor 2*", "Monitor 3"}));
    saveScreenshot(*root_, QStringLiteral("remote_toolbar_monitors"));

    // The third entry sends index 2, and the picker changes to "3" without the test emitting a
    // further monitor report.
    picker->menu()->actions()[2]->trigger();
    EXPECT_EQ(viewer_.monitorSelections, QList<int>{2});
    EXPECT_EQ(picker->text(), "3");
}

TEST_F(RemoteScreensTest, ToolbarReportsHostControlOutcomesAndNewWindowFailures) {
    RemoteToolbar* toolbar = showToolbar(800, {.hostPlatform = QStringLiteral("windows"), .hostControlCapable = true});
    QWidget& page = *toolbar->parentWidget();

    // The fake gives this answer to the next host command, so it is set ahead of each click.
    viewer_.controlAnswer = HostControlCommandResult::Rejected;
    QTest::mouseClick(buttonIn(*toolbar, QStringLiteral("Ctrl+Alt+Del (host)")), Qt::LeftButton);
    EXPECT_EQ(viewer_.ctrlAltDels, 1);
    EXPECT_EQ(noticeOn(page), "The host could not accept the request.");

    viewer_.controlAnswer = HostControlCommandResult::Indeterminate;
    // `mouseClick` returns while the confirmation is still open, so the dialog does not block in
    // an event loop of its own and the test can go on to inspect it.
    QTest::mouseClick(buttonIn(*toolbar, QStringLiteral("Restart host PC")), Qt::LeftButton);
    QDialog* confirm = openDialog();
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(textsOf(*confirm), (QStringList{"Restart host PC?",
                                              "This will force the remote PC to restart immediately (shutdown /r /t "
                                              "0). Unsaved work will be lost.",
                                              "Cancel", "Restart"}));
    saveScreenshot(*confirm, QStringLiteral("remote_restart_dialog"));
    QTest::mouseClick(buttonIn(*confirm, QStringLiteral("Restart")), Qt::LeftButton);
    QTest::qWait(50);
    EXPECT_EQ(viewer_.restarts, 1);
    EXPECT_EQ(noticeOn(page), "Request delivery could not be confirmed. Reconnect before trying again.");

    // The earlier warning has to be on screen still, since the check is that acceptance neither
    // replaces nor clears it.
    viewer_.controlAnswer = HostControlCommandResult::Accepted;
    QTest::mouseClick(buttonIn(*toolbar, QStringLiteral("Ctrl+Alt+Del (host)")), Qt::LeftButton);
    EXPECT_EQ(viewer_.ctrlAltDels, 2);
    EXPECT_EQ(noticeOn(page), "Request delivery could not be confirmed. Reconnect before trying again.")
        << "an accepted command shows nothing new";

    // The error string of the failed result must reach the user at the end of the notice.
    newWindow_ = [] { return std::expected<void, QString>(std::unexpect, QStringLiteral("No such file")); };
    QTest::mouseClick(buttonIn(*toolbar, QStringLiteral("New window — connect to any device")), Qt::LeftButton);
    EXPECT_EQ(noticeOn(page), "Failed to open a new window: No such file");
    saveScreenshot(*root_, QStringLiteral("remote_toolbar_notice"));

    // The three buttons only emit requests. The toolbar neither closes nor changes its mode by
    // itself, so "Exit session" can be clicked first and "Fullscreen" still has that tooltip
    // afterwards.
    QSignalSpy exits(toolbar, &RemoteToolbar::disconnectRequested);
    QSignalSpy files(toolbar, &RemoteToolbar::openFileManagerRequested);
    QSignalSpy fullscreen(toolbar, &RemoteToolbar::toggleFullscreenRequested);
    QTest::mouseClick(buttonIn(*toolbar, QStringLiteral("Exit session")), Qt::LeftButton);
    QTest::mouseClick(buttonIn(*toolbar, QStringLiteral("File Manager")), Qt::LeftButton);
    QTest::mouseClick(buttonIn(*toolbar, QStringLiteral("Fullscreen")), Qt::LeftButton);
    EXPECT_EQ(exits.size(), 1);
    EXPECT_EQ(files.size(), 1);
    EXPECT_EQ(fullscreen.size(), 1);
}

TEST_F(RemoteScreensTest, SettingsSheetDrawsItsEntryInTheThemesTextColour) {
    // Both themes are needed: an icon with one fixed colour could match the text colour of one
    // theme but not of the other.
    for (const auto& [name, theme] : {std::pair{"light", AppTheme::light()}, std::pair{"dark", AppTheme::dark()}}) {
        RemoteToolbar* toolbar = showToolbar(900, {}, theme);
        QTest::mouseClick(buttonIn(*toolbar, QStringLiteral("Settings")), Qt::LeftButton);
        QDialog* sheet = openDialog();
        ASSERT_NE(sheet, nullptr) << name;
        const QAbstractButton* entry = buttonIn(*sheet, QStringLiteral("Quality Settings"));
        ASSERT_NE(entry, nullptr) << name;
        // The glyph's most opaque pixel is its ink.
        const QImage glyph = entry->icon().pixmap(20).toImage();
        // Starting from alpha 0 lets the first pixel with any opacity win, and later ones replace
        // it only when more opaque. Blended edge pixels therefore lose to solid ones, and `rgb()`
        // leaves alpha out of the comparison.
        QColor ink(Qt::transparent);
        for (int y = 0; y < glyph.height(); ++y)
            for (int x = 0; x < glyph.width(); ++x)
                if (const QColor pixel = glyph.pixelColor(x, y); pixel.alpha() > ink.alpha()) ink = pixel;
        EXPECT_EQ(ink.rgb(), theme.onSurface.rgb()) << name;
        // Closed before the next round, because `openDialog` would otherwise be able to find this
        // sheet again.
        sheet->reject();
        QTest::qWait(50);
    }
}

TEST_F(RemoteScreensTest, QualityDialogOnGameStreamOffersPresetsUpToTheHostDisplay) {
    // 1080p was chosen in an earlier session that streams at 720 lines.
    settings_.setStreamQuality(50000, 60, QStringLiteral("1080p"));
    // The stream has 720 lines while the host display has 1080. Presets are limited by the
    // display, so 1080p stays selectable although it is larger than the running stream.
    connection_.setFacts({.gameStream = true,
                          .videoDimensionsLabel = QStringLiteral("1280x720"),
                          .gameStreamDisplayModes = kModes,
                          .gameStreamCurrentDisplay = HostDisplayMode{1920, 1080, 60}});
    // The dialog rewrites these labels: "HEVC · VideoToolbox" becomes "H265 · VideoToolbox" under
    // Decoding, and "NVENC" is joined with the codec to "H265 · NVENC (HW)" under Encoding.
    RemoteToolbar* toolbar = showToolbar(900, {.gameStreamMediaLabel = QStringLiteral("HEVC · VideoToolbox"),
                                               .transportLabel = QStringLiteral("GameStream · direct UDP"),
                                               .encoderLabel = QStringLiteral("NVENC")});
    QTest::mouseClick(buttonIn(*toolbar, QStringLiteral("Settings")), Qt::LeftButton);
    QDialog* sheet = openDialog();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(textsOf(*sheet), QStringList{"Quality Settings"});
    saveScreenshot(*sheet, QStringLiteral("remote_settings_sheet"));
    // The sheet has to be gone once the quality dialog is up; if `openDialog` returned the sheet,
    // the cast below would give null.
    QTest::mouseClick(buttonIn(*sheet, QStringLiteral("Quality Settings")), Qt::LeftButton);
    QTest::qWait(50);
    auto* dialog = qobject_cast<QualitySettingsDialog*>(openDialog());
    ASSERT_NE(dialog, nullptr);

    EXPECT_EQ(textsOf(*dialog).mid(0, 1), QStringList{"Quality Settings"});
    ASSERT_NE(buttonIn(*dialog, QStringLiteral("Cancel")), nullptr);
    ASSERT_NE(buttonIn(*dialog, QStringLiteral("Apply")), nullptr);
    // Title, Cancel and Apply lie outside the scroll area, so they are checked on the dialog and
    // do not appear in the list for the scrolled content.
    auto* scroll = dialog->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // The session keeps its launched size: the chosen preset waits for the next connect.
    const QStringList expected{"Current: 1280x720",
                               "Resolution",
                               "1080p · applies on next connect",
                               "Native",
                               "4K",
                               "1440p",
                               "3840 x 2160",
                               "2560 x 1440",
                               "1080p",
                               "720p",
                               "480p",
                               "1920 x 1080",
                               "1280 x 720",
                               "854 x 480",
                               "Active media path",
                               "Transport",
                               "GameStream · direct UDP",
                               "Encoding",
                               "H265 · NVENC (HW)",
                               "Decoding",
                               "H265 · VideoToolbox",
                               "Video Codec",
                               "Applies on the next connect",
                               "Auto",
                               "H.264",
                               "H.265",
                               "AV1",
                               "Host Display Resolution",
                               "Changes the host monitor's actual resolution",
                               "3840 x 2160",
                               "2560 x 1440",
                               "1920 x 1080",
                               "60 Hz",
                               "144 Hz",
                               "60 Hz",
                               "1280 x 720",
                               " ",
                               "Bitrate",
                               "50 Mbps",
                               "Frame Rate",
                               "30 FPS",
                               "60 FPS",
                               "120 FPS",
                               "240 FPS",
                               "GameStream maximum: 200 Mbps · 240 FPS"};
    // The list runs row by row: the names of up to three tiles, then the second lines beneath
    // them. The lone " " belongs to the 1280 x 720 mode, whose refresh rate is 0.
    EXPECT_EQ(textsOf(*scroll->widget()), expected);
    std::map<QString, bool> available;
    // Preset tiles are named "720p" and the like, display modes by their size, so the two groups
    // do not collide in the map.
    for (auto* tile : dialog->findChildren<ChoiceTile*>()) available.emplace(tile->name(), tile->isEnabled());
    EXPECT_EQ(available["4K"], false);
    EXPECT_EQ(available["1440p"], false);
    for (const char* name : {"Native", "1080p", "720p", "480p"}) EXPECT_TRUE(available[name]) << name;
    auto* slider = dialog->findChild<QSlider*>();
    ASSERT_NE(slider, nullptr);
    // The slider counts in kbit/s: 200000 is the 200 Mbps maximum, and the stored 50000 reads "50
    // Mbps".
    EXPECT_EQ(slider->maximum(), 200000);
    // With a minimum and a step of 1000 this is (200000 - 1000) / 1000 = 199, less 1 = 198.
    EXPECT_EQ((slider->maximum() - slider->minimum()) / slider->singleStep() - 1, 198)
        << "199 divisions of 1 Mbit/s between 1 and 200";
    saveScreenshot(*dialog, QStringLiteral("quality_dialog_gamestream"));
    // The content is taller than the viewport, so a second picture shows its lower end.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    saveScreenshot(*dialog, QStringLiteral("quality_dialog_gamestream_lower"));

    // A host display mode switches at once, on the GameStream session.
    for (auto* tile : dialog->findChildren<ChoiceTile*>()) {
        // Compares the tile's name, not its second line, so the 720p preset, which shows the same
        // size underneath, is not clicked as well.
        if (tile->name() == u"1280 x 720") QTest::mouseClick(tile, Qt::LeftButton);
    }
    EXPECT_EQ(connection_.displayChanges, QList<QSize>{QSize(1280, 720)});
    EXPECT_EQ(noticeOn(*toolbar->parentWidget()), "Changing host display to 1280 x 720...");

    // A session that changes its size within itself takes the preset now, and says nothing of later.
    connection_.setFacts({.gameStream = true,
                          .videoDimensionsLabel = QStringLiteral("1280x720"),
                          .gameStreamDisplayModes = kModes,
                          .gameStreamCurrentDisplay = HostDisplayMode{1920, 1080, 60},
                          .gameStreamResolutionCeiling = 1080});
    // No wait stands between the new facts and this check, so the open dialog must update its
    // texts directly when the facts change.
    EXPECT_FALSE(textsOf(*scroll->widget()).contains(QStringLiteral("1080p · applies on next connect")));

    // Apply waits for the host and then closes; the outcome shows on the page.
    connection_.resolutionAppliesInSession = true;
    QTest::mouseClick(buttonIn(*dialog, QStringLiteral("Apply")), Qt::LeftButton);
    // Nothing has been confirmed yet, so the dialog must still be open; settling the confirmation
    // afterwards is what closes it.
    EXPECT_TRUE(dialog->isVisible());
    connection_.confirmation->settle(true);
    QTest::qWait(50);
    EXPECT_EQ(openDialog(), nullptr);
    // 1080p, 50 Mbps and 60 FPS are the values stored at the start of the test, since no preset,
    // bitrate or frame rate was changed in the dialog.
    EXPECT_EQ(noticeOn(*toolbar->parentWidget()),
              "Host accepted quality target: 1080p, 50 Mbps, 60 FPS; Current updates after video changes; quality "
              "saved for next reconnect");
    saveScreenshot(*root_, QStringLiteral("quality_applied_notice"));
}

TEST_F(RemoteScreensTest, QualityDialogWearsTheApplicationsThemeLightAndDark) {
    for (const auto& [name, theme] :
         {std::pair{"quality_dialog_light", AppTheme::light()}, std::pair{"quality_dialog_dark", AppTheme::dark()}}) {
        SCOPED_TRACE(name);
        RemoteToolbar* toolbar = showToolbar(
            900,
            {.statsCodec = QStringLiteral("H264 · FFmpeg (SW)"), .transportLabel = QStringLiteral("WebRTC · direct")},
            theme);
        // Opens the dialog directly instead of through the settings sheet, and holds the returned
        // object until the end of the round.
        auto shown = toolbar->showQualitySettingsDialog();
        auto* dialog = qobject_cast<QualitySettingsDialog*>(openDialog());
        ASSERT_NE(dialog, nullptr);
        const QImage picture = dialog->grab().toImage();
        // A point near the corner shows the plain background, clear of the title and controls.
        EXPECT_EQ(picture.pixelColor(4, 4), theme.surface) << "the dialog's background is the window's";
        const QStringList texts = textsOf(*dialog);
        // `contains` on a list needs an entry that is exactly "H264", so the encoding row must not
        // carry the local "FFmpeg (SW)" part. The next check joins all texts because the phrase
        // could sit inside a longer entry.
        EXPECT_TRUE(texts.contains("H264")) << "no host encoder is promised over WebRTC";
        EXPECT_FALSE(texts.join(u' ').contains("detecting host encoder"));
        saveScreenshot(*dialog, QString::fromLatin1(name));
        dialog->reject();
        QTest::qWait(50);
    }
}

TEST_F(RemoteScreensTest, QualityDialogOnWebRtcWaitsForDisplayModesThenSaysNoneCame) {
    // No connection facts are set, so the dialog has no host display modes yet and takes the
    // stream size from the statistics.
    RemoteToolbar* toolbar = showToolbar(900, {.statsResolution = QStringLiteral("1280x720"),
                                               .statsCodec = QStringLiteral("H264"),
                                               .transportLabel = QStringLiteral("WebRTC · STUN P2P")});
    auto shown = toolbar->showQualitySettingsDialog();
    auto* dialog = qobject_cast<QualitySettingsDialog*>(openDialog());
    ASSERT_NE(dialog, nullptr);
    QStringList texts = textsOf(*dialog);
    EXPECT_TRUE(texts.contains("Loading host display modes...")) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains("WebRTC maximum: 100 Mbps · 120 FPS"));
    EXPECT_FALSE(texts.contains("240 FPS"));
    EXPECT_TRUE(texts.contains("H264")) << "over WebRTC the host's encoder is not awaited";
    // The codec statistic names no decoder, so the decoding row says that it is still being
    // detected.
    EXPECT_TRUE(texts.contains("H264 · detecting local decoder..."));
    auto* slider = dialog->findChild<QSlider*>();
    ASSERT_NE(slider, nullptr);
    // 100000 kbit/s is the 100 Mbps WebRTC maximum, half of what the GameStream dialog offers.
    EXPECT_EQ(slider->maximum(), 100000);
    std::map<QString, bool> available;
    for (auto* tile : dialog->findChildren<ChoiceTile*>()) available.emplace(tile->name(), tile->isEnabled());
    EXPECT_FALSE(available["1080p"]) << "above the 720-line stream";
    EXPECT_TRUE(available["720p"]);
    saveScreenshot(*dialog, QStringLiteral("quality_dialog_webrtc_loading"));

    // The wait for display modes runs on the fake clock, so five seconds pass at once; the short
    // real wait lets the dialog redraw.
    clock_.advance(5s);
    QTest::qWait(20);
    texts = textsOf(*dialog);
    EXPECT_TRUE(texts.contains("No display modes reported by host"));
    EXPECT_FALSE(texts.contains("Loading host display modes..."));
    saveScreenshot(*dialog, QStringLiteral("quality_dialog_webrtc_no_modes"));

    // A host that never confirms still closes the dialog, on orange.
    QTest::mouseClick(buttonIn(*dialog, QStringLiteral("Apply")), Qt::LeftButton);
    // `qualityAnswer` is left unsettled, so it is the confirmation limit running out that ends the
    // wait and closes the dialog.
    clock_.advance(QualitySettingsController::kWebRtcConfirmLimit);
    QTest::qWait(50);
    EXPECT_EQ(openDialog(), nullptr);
    // The bar itself is fetched here, not just its message, because its object name tells a
    // warning from an ordinary notice.
    const SnackBar* bar = SnackBar::current(*toolbar->parentWidget());
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->message(), "Host did not confirm the WebRTC quality change; quality saved for next reconnect");
    EXPECT_EQ(bar->objectName(), "warningBar");
    saveScreenshot(*root_, QStringLiteral("quality_unconfirmed_notice"));
    // The answer comes only after the limit has decided the outcome, so it has no part in the
    // checks above.
    viewer_.qualityAnswer->settle(false);
}

// Covers both kinds of viewer row. 3725 seconds are 3600 + 120 + 5, shown as "1h 2m 5s"; the
// second viewer has no name, so its id "v-2" stands in, and being unconnected it reads
// "Connecting..." instead of a duration.
HostScreenState hostingState() {
    return {
        .host = {.status = HostStatus::Connected,
                 .connectionCode = QStringLiteral("123456789"),
                 .connectedViewer = QStringLiteral("Office PC")},
        .viewers =
            {{.id = QStringLiteral("v-1"), .name = QStringLiteral("Tablet"), .connected = true, .connectedSecs = 3725},
             {.id = QStringLiteral("v-2"), .name = QString(), .connected = false}},
    };
}

TEST_F(RemoteScreensTest, HostScreenWithCodeViewerAndCaptureViewersAtEveryWidth) {
    const struct {
        const char* name;
        int width;
        ThemeData theme;
    } cases[] = {
        {"host_connected_wide", 900, AppTheme::light()},
        {"host_connected_narrow", 400, AppTheme::light()},
        {"host_connected_dark", 900, AppTheme::dark()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* screen = new HostScreen;
        show(screen, c.width, 760, c.theme);
        // The state is given after the window is showing, so the screen has to rebuild its
        // contents while visible, as it does when a host's status changes.
        screen->showState(hostingState());
        QTest::qWait(50);
        // The first "Connected" is the host's status, the second heads the entry for "Office PC".
        // The same list is expected at 400 and 900 pixels, so no text may be dropped when space is
        // short.
        EXPECT_EQ(textsOf(*root_), (QStringList{"Host Mode", "Connected", "Connection Code", "1 2 3 4 5 6 7 8 9",
                                                "Enter this code on another device", "Connected", "Office PC",
                                                "Connected devices", "Tablet", "Kick", "Connected for 1h 2m 5s", "v-2",
                                                "Kick", "Connecting...", "Stop Host"}));
        expectEverythingInside(*root_);
        saveScreenshot(*root_, QString::fromLatin1(c.name));
    }
}

TEST_F(RemoteScreensTest, HostScreenCopiesTheCodeKicksAndStops) {
    auto* screen = new HostScreen;
    show(screen, 640, 760);
    screen->showState(hostingState());
    // The spies are attached before any click, so the counts below cover the whole test.
    QSignalSpy kicks(screen, &HostScreen::kickRequested);
    QSignalSpy stops(screen, &HostScreen::stopRequested);
    QSignalSpy disconnects(screen, &HostScreen::disconnectViewerRequested);

    auto* code = screen->findChild<QLabel*>(QStringLiteral("codeDisplay"));
    ASSERT_NE(code, nullptr);
    // Nine digits with eight spaces between them make 17 characters; the clipboard must receive
    // the code without those spaces.
    EXPECT_EQ(code->text().size(), 17);
    // The click goes to the label's parent, the area around the code that reacts to it.
    QTest::mouseClick(code->parentWidget(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "123456789");
    EXPECT_EQ(noticeOn(*screen), "Code copied");
    QAbstractButton* stop = buttonIn(*screen, QStringLiteral("Stop Host"));
    ASSERT_NE(stop, nullptr);
    const SnackBar* notice = SnackBar::current(*screen);
    // Both rectangles are mapped to screen coordinates first, since positions relative to
    // different parents could not be compared.
    EXPECT_FALSE(QRect(notice->mapTo(screen, QPoint()), notice->size())
                     .intersects(QRect(stop->mapTo(screen, QPoint()), stop->size())))
        << "the notice leaves Stop Host in sight";
    saveScreenshot(*root_, QStringLiteral("host_code_copied"));

    QList<QAbstractButton*> kickButtons;
    for (auto* button : screen->findChildren<QAbstractButton*>()) {
        if (button->text() == u"Kick") kickButtons << button;
    }
    // Child order need not follow the rows, so the buttons are sorted from top to bottom. Index 1
    // is then the row of the second viewer.
    std::sort(kickButtons.begin(), kickButtons.end(),
              [screen](auto* a, auto* b) { return a->mapTo(screen, QPoint()).y() < b->mapTo(screen, QPoint()).y(); });
    // ASSERT, because `kickButtons[1]` is read next; the same holds for the kick count before its
    // argument is read.
    ASSERT_EQ(kickButtons.size(), 2);
    QTest::mouseClick(kickButtons[1], Qt::LeftButton);
    ASSERT_EQ(kicks.size(), 1);
    // The signal carries the viewer's id, not the caption shown in the row.
    EXPECT_EQ(kicks[0][0].toString(), "v-2");
    QTest::mouseClick(buttonIn(*screen, QStringLiteral("Disconnect")), Qt::LeftButton);
    EXPECT_EQ(disconnects.size(), 1);
    QTest::mouseClick(buttonIn(*screen, QStringLiteral("Stop Host")), Qt::LeftButton);
    EXPECT_EQ(stops.size(), 1);
}

TEST_F(RemoteScreensTest, HostScreenStatesWithoutCodeOrViewers) {
    // An error shows its own message when it has one and falls back to "Error occurred" when the
    // message is empty. A default `HostState` counts as idle.
    const struct {
        const char* name;
        HostState host;
        QString label;
    } cases[] = {
        {"host_idle", {}, "Idle"},
        {"host_initializing", {.status = HostStatus::Initializing}, "Initializing..."},
        {"host_waiting", {.status = HostStatus::Waiting}, "Waiting for connection"},
        {"host_connecting", {.status = HostStatus::Connecting}, "Connecting..."},
        {"host_error",
         {.status = HostStatus::Error, .errorMessage = QStringLiteral("Screen recording is denied")},
         "Screen recording is denied"},
        {"host_error_without_text", {.status = HostStatus::Error}, "Error occurred"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* screen = new HostScreen;
        show(screen, 600, 640);
        // Only the host part is set, so the viewer list is empty. The exact three-text comparison
        // below then proves that the code and device sections are left out entirely.
        screen->showState({.host = c.host});
        QTest::qWait(20);
        EXPECT_EQ(textsOf(*root_), (QStringList{"Host Mode", c.label, "Stop Host"}));
        // `string_view` compares the characters; comparing the `const char*` values would compare
        // addresses.
        if (std::string_view(c.name) == "host_error" || std::string_view(c.name) == "host_waiting")
            saveScreenshot(*root_, QString::fromLatin1(c.name));
    }
}

}  // namespace
}  // namespace lumaris::app
