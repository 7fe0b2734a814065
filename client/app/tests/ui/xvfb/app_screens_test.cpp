/*
 * Shows the application's screens and dialogs with states written by hand and checks the texts,
 * geometry and pixels that come out. A test creates a screen, hands it to show(), which puts it
 * under a fresh themed root, gives it a state and lets the event loop run before reading anything
 * back, because layout and painting happen there. Dialogs opened by a screen are looked up among
 * the application's top-level windows and then worked with simulated keys and clicks. Since no
 * services stand behind the screens, whatever appears comes from the state given or from the
 * screen's own defaults.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "await_task.hpp"
#include "qt_printers.hpp"
#include "rendered_contrast.hpp"
#include "screen_texts.hpp"
#include "ui/app_theme.hpp"
#include "ui/screens/devices_screen.hpp"
#include "ui/screens/home_screen.hpp"
#include "ui/screens/settings_screen.hpp"
#include "ui/settings_options.hpp"
#include "ui/widgets/dialogs.hpp"
#include "ui/widgets/settings_dialogs.hpp"
#include "ui/widgets/settings_tiles.hpp"
#include "ui/widgets/snack_bar.hpp"
#include "xvfb_display.hpp"

namespace lumaris::app {
namespace {

using testing::textsOf;

// Every device made here has the same access id, so tests tell them apart by id and name.
Device device(const char* id, const char* label, bool online, bool pin = false, const char* platform = "macos") {
    Device made;
    made.id = QString::fromLatin1(id);
    made.accessId = QStringLiteral("123456789");
    made.name = QString::fromUtf8(label);
    made.platform = QString::fromLatin1(platform);
    made.isOnline = online;
    made.hasPin = pin;
    return made;
}

// The application's screens on the test's own X server inside a themed root, with their texts
// checked and their pictures kept for a person to look at.
class AppScreensTest : public ::testing::Test {
protected:
    void SetUp() override { LUMARIS_REQUIRE_XVFB(); }

    // Takes ownership of the screen through the layout. Replacing root_ deletes the previous root
    // with the screen in it, so a second call in one test leaves pointers to the earlier screen
    // dangling.
    void show(QWidget* screen, int width, int height = 720, const ThemeData& theme = AppTheme::light()) {
        root_ = std::make_unique<QWidget>();
        applyTheme(*root_, theme);
        auto* layout = new QVBoxLayout(root_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(screen);
        root_->resize(width, height);
        root_->show();
        // Key presses and focus need an active window, so being merely exposed would not be enough
        // for the tests that type.
        root_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(root_.get()));
        QTest::qWait(50);
    }

    // Nothing is cut off at this width (what scrolls below the window is not).
    void expectEverythingInside(const QWidget& root) const {
        // Looks at labels only, and only at their left and right ends, as content may continue
        // below the window.
        for (QLabel* label : root.findChildren<QLabel*>()) {
            // A hidden label can keep an old geometry that says nothing about the present layout.
            if (!label->isVisibleTo(&root)) continue;
            // right() is the last column inside the rectangle: a label 100 wide at 500 ends at 599
            // and just fits a root 600 wide, which is why the comparison is strict.
            const QRect area(label->mapTo(&root, QPoint(0, 0)), label->size());
            EXPECT_TRUE(area.left() >= 0 && area.right() < root.width()) << label->text().toStdString();
            // A label that wraps may be narrower than its preferred width, so the smaller of the
            // two hints is the limit below which its text would be cut.
            EXPECT_GE(label->width(), std::min(label->sizeHint().width(), label->minimumSizeHint().width()))
                << label->text().toStdString();
        }
    }

    void saveScreenshot(QWidget& widget, const QString& name) {
        // Gives pending layout and repaints a turn of the event loop, so the picture shows the
        // state just set.
        QTest::qWait(50);
        ASSERT_TRUE(QDir().mkpath(QStringLiteral(LUMARIS_SCREENSHOT_DIR)));
        const QString path = QStringLiteral(LUMARIS_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
        EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
    }

    // Returns the first visible dialog in the whole application, or null when there is none. It
    // can't tell two open dialogs apart, so a test should close one before it looks for the next.
    QDialog* openDialog() const {
        QTest::qWait(50);
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(window); dialog != nullptr && dialog->isVisible()) return dialog;
        }
        return nullptr;
    }

    // The recents cover the three kinds of presence, which are online, offline and not known yet;
    // the last one also has no name. Tests copy this state and change the fields they are about.
    static HomeScreenState homeState() {
        return {
            .accessId = QStringLiteral("482913605"),
            .deviceName = QStringLiteral("Studio Mac"),
            .pin = QStringLiteral("2468"),
            .otherDevices = {device("a", "Office PC", true), device("b", "Attic laptop", false)},
            .selectedDeviceId = QStringLiteral("a"),
            .recents = {{"123456789", "Office PC", true},
                        {"987654321", "Attic laptop", false},
                        {"555000111", "", std::nullopt}},
            .alwaysOnEnabled = true,
            .availability = AlwaysOnStatus::Online,
        };
    }

    // Owns the screen shown last and the dialogs parented to it, and goes with the fixture after
    // each test.
    std::unique_ptr<QWidget> root_;
};

// The texts homeState() should give for this device. Its PIN 2468 must appear as four dots, never
// as digits.
const QStringList kHomeIdentity{
    "This device", "482913605",
    "Studio Mac",  "Rename",
    "PIN",         "••••",
    "Change PIN",  "Sign in with the same Google account on another device to connect to this one."};

TEST_F(AppScreensTest, HomeInOneColumnBelow720Pixels) {
    auto* screen = new HomeScreen;
    // 600 is under the 720 pixel limit for two columns, and the height leaves room for the
    // sections stacked below each other.
    show(screen, 600, 1100);
    screen->showState(homeState());
    QTest::qWait(50);
    EXPECT_FALSE(screen->isWide());
    QStringList expected{"My devices", "Lumaris Remote", "Low-latency Remote Desktop"};
    expected << kHomeIdentity;
    // The whole list is compared, so a missing, additional or moved text fails. The recent without
    // a name shows 555000111 twice, once in place of the name and once as the id, and its unknown
    // presence reads "Checking…".
    expected << QStringList{"Connect to your device",
                            "Connect",
                            "Recent connections",
                            "Office PC",
                            "Remove",
                            "123456789",
                            "Online",
                            "Attic laptop",
                            "Remove",
                            "987654321",
                            "Offline",
                            "555000111",
                            "Remove",
                            "555000111",
                            "Checking…",
                            "Available for connections"};
    EXPECT_EQ(textsOf(*root_), expected);
    expectEverythingInside(*root_);
    saveScreenshot(*root_, QStringLiteral("home_narrow"));
}

TEST_F(AppScreensTest, HomeBesideItsRecentsFrom720Pixels) {
    auto* screen = new HomeScreen;
    show(screen, 1000, 720, AppTheme::dark());
    HomeScreenState state = homeState();
    // A connection under way turns the button's text into "Connecting…", and with always-on off
    // and no hosting the page offers "Start as Host".
    state.connecting = true;
    state.alwaysOnEnabled = false;
    screen->showState(state);
    QTest::qWait(50);
    EXPECT_TRUE(screen->isWide());
    const QStringList texts = textsOf(*root_);
    for (const char* shown :
         {"Connecting…", "Recent connections", "Start as Host", "Set this device as remote control target"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(shown))) << shown;
    expectEverythingInside(*root_);
    saveScreenshot(*root_, QStringLiteral("home_wide_dark"));
}

TEST_F(AppScreensTest, HomeSaysWhatHostModeDoes) {
    // With both flags off the page offers to start hosting. Hosting alone is enough for "Host
    // Mode", even with always-on off. In the last row the host's message takes the place of the
    // availability text.
    const struct {
        const char* name;
        bool alwaysOn;
        bool hosting;
        AlwaysOnStatus availability;
        std::optional<QString> message;
        QStringList shown;
        QStringList notShown;
    } cases[] = {
        {"home_start_as_host",
         false,
         false,
         AlwaysOnStatus::Disabled,
         {},
         {"Start as Host", "Set this device as remote control target"},
         {"Host Mode"}},
        {"home_hosting_from_host_page",
         false,
         true,
         AlwaysOnStatus::Online,
         {},
         {"Host Mode", "Available for connections"},
         {"Start as Host"}},
        {"home_service_unreachable",
         true,
         true,
         AlwaysOnStatus::Connecting,
         QStringLiteral("The service cannot be reached. Retrying…"),
         {"The service cannot be reached. Retrying…"},
         {"Available for connections", "Start as Host"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new screen for each row, so no text can be left over from the row before; show()
        // deletes the previous one.
        auto* screen = new HomeScreen;
        show(screen, 1000, 720);
        HomeScreenState state = homeState();
        state.alwaysOnEnabled = c.alwaysOn;
        state.hosting = c.hosting;
        state.availability = c.availability;
        state.hostMessage = c.message;
        screen->showState(state);
        QTest::qWait(20);
        const QStringList texts = textsOf(*root_);
        for (const QString& text : c.shown) EXPECT_TRUE(texts.contains(text)) << text.toStdString();
        for (const QString& text : c.notShown) EXPECT_FALSE(texts.contains(text)) << text.toStdString();
        saveScreenshot(*root_, QString::fromLatin1(c.name));
    }
}

// The device list is refreshed in the background: a refresh that brings the same devices leaves
// the open list as it is, and one that brings another device shows it.
TEST_F(AppScreensTest, HomeKeepsItsOpenDeviceListThroughARefreshOfTheSameDevices) {
    auto* screen = new HomeScreen;
    show(screen, 1000, 720);
    HomeScreenState state = homeState();
    screen->showState(state);
    auto* list = screen->findChild<QComboBox*>();
    ASSERT_NE(list, nullptr);
    list->showPopup();
    // The popup opens over turns of the event loop, and a key sent before its view is visible
    // could be lost.
    ASSERT_TRUE(QTest::qWaitFor([list] { return list->view()->isVisible(); }));
    // The person has moved to the second device, not chosen it yet.
    QTest::keyClick(list->view(), Qt::Key_Down);
    // Row 1 is only highlighted in the view; the box itself still has row 0, "Office PC", as its
    // choice.
    ASSERT_EQ(list->view()->currentIndex().row(), 1);
    // A refresh reaches the screen as two states, loading and then loaded, with the same devices
    // in both. Rebuilding the list on either one would close the popup or move the highlight.
    for (const bool loading : {true, false}) {
        state.loading = loading;
        screen->showState(state);
    }
    QTest::qWait(50);
    EXPECT_TRUE(list->view()->isVisible());
    EXPECT_EQ(list->view()->currentIndex().row(), 1);
    list->hidePopup();

    // The third device must appear at the end, at index 2. The choice stays "Office PC", since
    // hiding the popup did not take the highlighted row.
    state.otherDevices << device("c", "Garage NUC", true);
    screen->showState(state);
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->itemText(2), QStringLiteral("Garage NUC"));
    EXPECT_EQ(list->currentText(), QStringLiteral("Office PC"));
}

TEST_F(AppScreensTest, HomeOfANewDeviceWithoutOthersAndAnError) {
    auto* screen = new HomeScreen;
    show(screen, 700, 900);
    // Access id, PIN, other devices and recents are left out, so this state brings up the
    // placeholders expected below.
    screen->showState({.deviceName = QStringLiteral("workstation"),
                       .availability = AlwaysOnStatus::Error,
                       .hostMessage = QStringLiteral("Screen recording permission denied")});
    screen->showError(QStringLiteral("This device is not registered yet."));
    QTest::qWait(50);
    const QStringList texts = textsOf(*root_);
    for (const char* shown :
         {"Registering...", "----",
          "No other devices yet. Sign in with the same Google account on another PC or phone to see it here.",
          "No recent connections yet", "Screen recording permission denied", "Retry",
          "This device is not registered yet.", "복사"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(shown))) << shown;
    // contains() on the list matches whole texts, so longer ones with the word in them don't
    // count. Without another device there is nothing to offer a connect button for.
    EXPECT_FALSE(texts.contains(QStringLiteral("Connect")));
    expectEverythingInside(*root_);
    saveScreenshot(*root_, QStringLiteral("home_new_device_error"));
}

TEST_F(AppScreensTest, DevicesListedWithThisDeviceMarked) {
    auto* screen = new DevicesScreen;
    show(screen, 640, 560);
    screen->showState({.devices = {device("a", "Office PC", true, true, "windows"), device("me", "Studio Mac", true),
                                   device("b", "Attic laptop", false, false, "linux")},
                       .thisDeviceId = QStringLiteral("me")});
    QTest::qWait(50);
    // The platform decides the picture in front of the name, only the device with a PIN says so,
    // and the one whose id equals thisDeviceId is marked.
    EXPECT_EQ(textsOf(*root_), (QStringList{"My Devices", "🖥️", "Office PC", "Online", "PIN", "🍎",
                                            "Studio Mac  (this device)", "Online", "🐧", "Attic laptop", "Offline"}));
    // Three devices but two buttons: the person can't delete the device they are sitting at. The
    // visibility test leaves out a button that exists but is hidden, and each match adds one.
    int deleteButtons = 0;
    for (auto* button : root_->findChildren<QAbstractButton*>())
        deleteButtons += button->toolTip() == u"Delete" && button->isVisibleTo(root_.get());
    EXPECT_EQ(deleteButtons, 2);
    expectEverythingInside(*root_);
    saveScreenshot(*root_, QStringLiteral("devices_list"));
}

TEST_F(AppScreensTest, DevicesEmptyAndDeleteDialog) {
    auto* screen = new DevicesScreen;
    show(screen, 480, 560);
    // A default state has no devices, which must give the hint and a refresh button instead of an
    // empty list.
    screen->showState({});
    QTest::qWait(50);
    EXPECT_EQ(textsOf(*root_), (QStringList{"My Devices", "No devices online",
                                            "Start Host Mode on another device to see it here", "Refresh"}));
    saveScreenshot(*root_, QStringLiteral("devices_empty"));

    // The answer is a task that stays pending while the dialog is open. It is held to the end of
    // the test while the dialog is found and worked separately.
    auto asked = screen->confirmDeleteDevice(QStringLiteral("Attic laptop"));
    QDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(textsOf(*dialog),
              (QStringList{"Delete device",
                           "Remove \"Attic laptop\" from your account? It will reappear only if it signs in again.",
                           "Cancel", "Delete"}));
    saveScreenshot(*dialog, QStringLiteral("devices_delete_dialog"));
    // Closed explicitly, because openDialog() searches the whole application.
    dialog->reject();
}

TEST_F(AppScreensTest, PinDialogClosesOnlyWithFourCharacters) {
    auto* screen = new DevicesScreen;
    show(screen, 640, 480);
    auto asked = screen->askPin(QStringLiteral("Office PC"));
    QDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(textsOf(*dialog),
              (QStringList{"Enter PIN", "Enter the PIN for \"Office PC\"", "PIN", "Cancel", "Save", "Connect"}));
    auto* field = dialog->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    // Three characters are one short, so Return must leave the dialog open; the fourth one added
    // below makes the same key close it.
    QTest::keyClicks(field, "123");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(dialog->isVisible());
    saveScreenshot(*dialog, QStringLiteral("pin_dialog"));
    // A closing dialog may be deleted as well as hidden. The guarded pointer turns null in that
    // case, and the check below accepts either outcome without touching a deleted object.
    const QPointer<QDialog> alive(dialog);
    QTest::keyClicks(field, "4");
    QTest::keyClick(field, Qt::Key_Return);
    QTest::qWait(50);
    EXPECT_TRUE(!alive || !alive->isVisible());
}

TEST_F(AppScreensTest, SettingsWithEveryTile) {
    auto* screen = new SettingsScreen;
    show(screen, 760, 1100);
    // Three values differ from the defaults. Clipboard sync off and the GameStream mode show in
    // their tiles, while the stored codec "vp9" is expected to read as "Auto (H.264)".
    AppSettings settings = AppSettings::defaults(QStringLiteral("http://127.0.0.1"));
    settings.clipboardSync = false;
    settings.preferredCodec = QStringLiteral("vp9");
    settings.connectionMode = QStringLiteral("gamestream");
    // Display and files are given as available and sound is left at its default, so the
    // permissions tile names the sound server as the one thing amiss.
    screen->showState({.settings = settings,
                       .accountTitle = QStringLiteral("Ann Lee"),
                       .accountSubtitle = QStringLiteral("ann@example.com"),
                       .hostFacilities = HostFacilities{.display = {true, QStringLiteral("The X display :9")},
                                                        .files = {true, QStringLiteral("Viewers browse /home/ann")}},
                       .version = QStringLiteral("0.1.0 (build 1)")});
    QTest::qWait(50);
    EXPECT_EQ(textsOf(*root_), (QStringList{"Settings",
                                            "Account",
                                            "Ann Lee",
                                            "Sign out",
                                            "ann@example.com",
                                            "Delete account",
                                            "Permanently remove your account and all its devices",
                                            "Security",
                                            "Always Available",
                                            "Allow remote connections when app is running",
                                            "Host Permissions",
                                            "Sound server unavailable",
                                            "Streaming",
                                            "Share clipboard",
                                            "Off · clipboards stay separate",
                                            "Keep screen awake while connected",
                                            "On · force the display to stay awake during a session",
                                            "Connection Mode",
                                            "GameStream only · error if it can't connect",
                                            "Video Codec",
                                            "Auto (H.264) · applies on next connect",
                                            "About",
                                            "Version",
                                            "0.1.0 (build 1)",
                                            "Download update",
                                            "Open the download page for the latest version",
                                            "Open Source Licenses",
                                            "Library information"}));
    expectEverythingInside(*root_);
    saveScreenshot(*root_, QStringLiteral("settings"));
    // The theme is changed on the live window, so the picture shows whether existing widgets
    // follow it. It goes back to light before the narrow layout is checked.
    applyTheme(*root_, AppTheme::dark());
    saveScreenshot(*root_, QStringLiteral("settings_dark"));
    applyTheme(*root_, AppTheme::light());

    // The same screen is made narrower instead of built anew, which also tests that it lays itself
    // out again.
    root_->resize(420, 900);
    QTest::qWait(50);
    expectEverythingInside(*root_);
    saveScreenshot(*root_, QStringLiteral("settings_narrow"));
}

TEST_F(AppScreensTest, OpenSourceLicensesListTheLibrariesTheProgramShipsWith) {
    auto* screen = new SettingsScreen;
    show(screen, 800, 720);
    SettingsTile* licences = nullptr;
    // A tile is recognised by the label inside it, and the click then goes to the tile itself.
    for (auto* tile : screen->findChildren<SettingsTile*>()) {
        for (auto* label : tile->findChildren<QLabel*>()) {
            if (label->text() == u"Open Source Licenses") licences = tile;
        }
    }
    ASSERT_NE(licences, nullptr);
    QTest::mouseClick(licences, Qt::LeftButton);
    QDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    // Joined into one string so that contains() finds a library's name or part of a row; on the
    // list it would match whole texts only.
    const QString listed = textsOf(*dialog).join(u'\n');
    for (const char* library : {"Qt 6", "GStreamer", "FFmpeg", "x264", "OpenSSL", "Opus", "ISA-L", "spdlog",
                                "nlohmann-json", "Boost", "QCoro", "SDL2", "libpulse", "libxcb", "libnice", "GLib"})
        EXPECT_TRUE(listed.contains(QString::fromLatin1(library))) << library;
    // Each row says what the library does, its licence as Debian names it, and its packages.
    for (const char* row : {"The sign-in page's answer on this computer · GPL-3\nDebian: libqt6httpserver6",
                            "Video encoding, decoding and conversion · GPL-2+",
                            "Windows, screens and networking · "
                            "LGPL-3 or GPL-2",
                            "TLS, AES-GCM, SHA-256 and random numbers · Apache-2.0"})
        EXPECT_TRUE(listed.contains(QString::fromUtf8(row))) << row;
    EXPECT_FALSE(listed.contains("About Qt"));
    // The list's last rows scroll inside it rather than under the note that follows it.
    const auto* list = dialog->findChild<QScrollArea*>();
    ASSERT_NE(list, nullptr);
    const QLabel* note = nullptr;
    // The note is found by how it begins, so the rest of its wording may change without touching
    // this test.
    for (const QLabel* label : dialog->findChildren<QLabel*>())
        if (label->text().startsWith(u"Each library's full licence")) note = label;
    ASSERT_NE(note, nullptr);
    // geometry() is relative to the parent, so the comparison needs the list and the note to have
    // the same one. The note may start no higher than the list's last line.
    EXPECT_GE(note->geometry().top(), list->geometry().bottom());
    saveScreenshot(*dialog, QStringLiteral("open_source_licenses"));
    applyTheme(*root_, AppTheme::dark());
    saveScreenshot(*dialog, QStringLiteral("open_source_licenses_dark"));
    dialog->reject();
}

TEST_F(AppScreensTest, DeleteAccountDialogEnablesOnlyOnTheAddress) {
    auto* screen = new SettingsScreen;
    show(screen, 640, 480);
    auto asked = screen->confirmDeleteAccount(QStringLiteral("ann@example.com"));
    QDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    QAbstractButton* deleteButton = nullptr;
    // Found by its accessible name, which is also what a screen reader would announce.
    for (auto* button : dialog->findChildren<QAbstractButton*>()) {
        if (button->accessibleName() == u"Delete") deleteButton = button;
    }
    ASSERT_NE(deleteButton, nullptr);
    auto* field = dialog->findChild<QLineEdit*>();
    EXPECT_FALSE(deleteButton->isEnabled());
    QTest::keyClicks(field, " ANN@example.COM");
    EXPECT_TRUE(deleteButton->isEnabled());
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_FALSE(deleteButton->isEnabled());
    saveScreenshot(*dialog, QStringLiteral("delete_account_dialog"));
    dialog->reject();
}

TEST_F(AppScreensTest, UpdatePromptNamesBothVersions) {
    auto* screen = new HomeScreen;
    show(screen, 800, 600);
    // The offered version comes first and the installed one second; the expected sentence would
    // show them swapped if the order were confused.
    auto update = screen->askUpdate(QStringLiteral("1.2.4"), QStringLiteral("1.2.3.45"));
    QDialog* prompt = openDialog();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(textsOf(*prompt),
              (QStringList{"Update available", "A new version 1.2.4 is available (you have 1.2.3.45). Update now?",
                           "Later", "Update"}));
    saveScreenshot(*prompt, QStringLiteral("update_dialog"));
    prompt->reject();
}

// What the host stands on, while it is checked and then as found: no button that could only fail.
TEST_F(AppScreensTest, HostPermissionsShowWhatHostingStandsOnLightAndDark) {
    // Sound is the one that is missing, and its row must then give the reason in full instead of a
    // status word.
    const HostFacilities found{
        .display = {true, QStringLiteral("The X display :9, with XTEST for input")},
        .sound = {false, QStringLiteral("System audio is unavailable: no PulseAudio server: Connection refused")},
        .files = {true, QStringLiteral("Viewers browse /home/ann and send files to /home/ann/Desktop")},
    };
    for (const auto& [name, theme] : {std::pair{"host_permissions_light", AppTheme::light()},
                                      std::pair{"host_permissions_dark", AppTheme::dark()}}) {
        SCOPED_TRACE(name);
        show(new QWidget, 800, 600, theme);
        // Lives on the stack although root_ is its parent. That works because it is destroyed at
        // the end of each round, before the next show() deletes the root and would delete its
        // children too.
        HostPermissionsDialog permissions(root_.get());
        int refreshes = 0;
        QObject::connect(&permissions, &HostPermissionsDialog::refreshRequested, &permissions,
                         [&refreshes] { ++refreshes; });
        permissions.show();
        QTest::qWait(50);
        const QString intro = QStringLiteral(
            "Lumaris Remote shares this computer's screen and sound, takes a viewer's keyboard and mouse, and lets "
            "viewers reach your files through these:");
        // Until facilities arrive, each of the three rows says that it is being checked; the intro
        // and the buttons stay the same afterwards.
        EXPECT_EQ(textsOf(permissions),
                  (QStringList{"Host Permissions", intro, "X display", "Checking...", "Sound server", "Checking...",
                               "Home folder", "Checking...", "Refresh", "Done"}));
        permissions.showFacilities(found);
        QTest::qWait(50);
        EXPECT_EQ(textsOf(permissions),
                  (QStringList{"Host Permissions", intro, "X display", "The X display :9, with XTEST for input",
                               "Sound server", "System audio is unavailable: no PulseAudio server: Connection refused",
                               "Home folder", "Viewers browse /home/ann and send files to /home/ann/Desktop", "Refresh",
                               "Done"}));
        // The reasons can be long enough to wrap, and a label lower than its text needs at its
        // actual width would cut off the last line.
        for (const QLabel* label : permissions.findChildren<QLabel*>())
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        saveScreenshot(permissions, QString::fromLatin1(name));
        for (auto* button : permissions.findChildren<QAbstractButton*>()) {
            if (button->text() == u"Refresh") QTest::mouseClick(button, Qt::LeftButton);
        }
        // Exactly one request for one click. The count began before the dialog was shown, so a
        // request sent on opening would also be noticed.
        EXPECT_EQ(refreshes, 1);
    }
}

// A choice not taken still shows its ring against the dialog, in both themes.
TEST_F(AppScreensTest, UnselectedRadioButtonsStandOutLightAndDark) {
    for (const auto& [name, theme] :
         {std::pair{"codec_picker_light", AppTheme::light()}, std::pair{"codec_picker_dark", AppTheme::dark()}}) {
        SCOPED_TRACE(name);
        show(new QWidget, 800, 600, theme);
        // "h264" is the chosen option, so the remaining radio buttons are drawn in the unselected
        // look this test is about.
        auto* picker = new OptionPickerDialog(QStringLiteral("Video Codec"), QStringLiteral("Pick one."),
                                              codecOptions(), QStringLiteral("h264"), root_.get());
        auto shown = runDialog(picker);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(picker));
        QTest::qWait(50);
        const QImage picture = picker->grab().toImage();
        for (const QRadioButton* radio : picker->findChildren<QRadioButton*>()) {
            const QRect area(radio->mapTo(picker, QPoint(0, 0)), radio->size());
            // 1 is the lowest contrast ratio there is, that of two equal colours. A ring is thin,
            // so the strongest pixel in the button's area counts and not an average.
            double strongest = 1;
            // bottom() and right() still belong to the rectangle, hence the inclusive comparisons.
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    strongest = std::max(strongest, testing::contrastRatio(picture.pixelColor(x, y), theme.surface));
            EXPECT_GE(strongest, 3.0) << radio->accessibleName().toStdString();
        }
        saveScreenshot(*picker, QString::fromLatin1(name));
        picker->reject();
        // Lets the closed dialog finish before the next round replaces root_, its parent.
        QTest::qWait(20);
    }
}

// The middle of a widget's left edge and of its inside, on its window's picture.
std::pair<QColor, QColor> edgeAndInside(const QWidget& widget) {
    // Widget positions are used directly as pixel positions, which holds while the window has a
    // device pixel ratio of 1.
    const QImage picture = widget.window()->grab().toImage();
    const QPoint origin = widget.mapTo(widget.window(), QPoint(0, 0));
    const int middle = origin.y() + widget.height() / 2;
    // For a widget at 20, 40 with a height of 30 the samples are at 20, 55 and 25, 55. Five
    // columns in is past a thin border, so equal colours mean that no border was drawn.
    return {picture.pixelColor(origin.x(), middle), picture.pixelColor(origin.x() + 5, middle)};
}

TEST_F(AppScreensTest, DialogsFieldsAndTheFocusRingWearTheThemeLightAndDark) {
    for (const auto& [name, theme] : {std::pair{"dialog_change_pin_light", AppTheme::light()},
                                      std::pair{"dialog_change_pin_dark", AppTheme::dark()}}) {
        SCOPED_TRACE(name);
        show(new QWidget, 800, 600, theme);
        auto* dialog = new TextEntryDialog(QStringLiteral("Change PIN"), QStringLiteral("PIN"), QStringLiteral("2468"),
                                           true, root_.get());
        auto shown = runDialog(dialog);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        QTest::qWait(50);
        // A point near the corner, clear of the dialog's contents, shows the plain background.
        EXPECT_EQ(dialog->grab().toImage().pixelColor(4, 4), theme.surface);
        auto* field = dialog->findChild<QLineEdit*>();
        ASSERT_NE(field, nullptr);
        const auto [fieldEdge, fieldInside] = edgeAndInside(*field);
        // Only a difference is asked for, so the border's colour is free to vary with the theme.
        EXPECT_NE(fieldEdge, fieldInside) << "a text field has a border";
        saveScreenshot(*dialog, QString::fromLatin1(name));
        dialog->reject();
        QTest::qWait(20);
    }
}

TEST_F(AppScreensTest, EscapeGoesBackFromAPage) {
    auto* devices = new DevicesScreen;
    show(devices, 800, 600);
    // The spy is connected before the key is sent, and its wait() needs a signal that arrives
    // after wait() is called.
    QSignalSpy devicesBack(devices, &DevicesScreen::backRequested);
    // The key goes to the native window, not to a chosen widget, so it takes the way a real key
    // press takes and works whatever has the focus.
    QTest::keyClick(root_->windowHandle(), Qt::Key_Escape);
    EXPECT_TRUE(devicesBack.wait(2000));

    auto* settings = new SettingsScreen;
    // Deletes the devices page with its root, so neither that page nor its spy may be used from
    // here on.
    show(settings, 800, 600);
    QSignalSpy settingsBack(settings, &SettingsScreen::backRequested);
    QTest::keyClick(root_->windowHandle(), Qt::Key_Escape);
    EXPECT_TRUE(settingsBack.wait(2000));
}

TEST_F(AppScreensTest, EnterConfirmsAHarmlessQuestionWhoseButtonShowsTheFocusRing) {
    show(new QWidget, 800, 600, AppTheme::light());
    auto* dialog =
        new ConfirmDialog(QStringLiteral("Sign out?"),
                          QStringLiteral("This device will stop accepting remote connections until you sign in again."),
                          QStringLiteral("Sign out"), false, root_.get());
    auto answered = runDialog(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    QTest::qWait(50);
    QAbstractButton* confirm = nullptr;
    for (auto* button : dialog->findChildren<QAbstractButton*>()) {
        if (button->accessibleName() == u"Sign out") confirm = button;
    }
    ASSERT_NE(confirm, nullptr);
    // Focus can arrive some time after the window becomes active, so it is polled for up to five
    // seconds before the ring is looked for.
    EXPECT_TRUE(testing::waitUntil([confirm] { return confirm->hasFocus(); }, std::chrono::seconds(5)));
    const auto [edge, inside] = edgeAndInside(*confirm);
    EXPECT_NE(edge, inside) << "the focused button is ringed";
    saveScreenshot(*dialog, QStringLiteral("dialog_sign_out_focus"));
    // Sent to the dialog and not to the button, so it is the dialog's own handling of Return that
    // has to confirm.
    QTest::keyClick(dialog, Qt::Key_Return);
    // The task is moved into the wait, which gives back an empty value if it doesn't finish in
    // time; that is checked before the answer is read.
    const auto result = testing::waitWithin(std::move(answered));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, QDialog::Accepted);
}

}  // namespace
}  // namespace lumaris::app
