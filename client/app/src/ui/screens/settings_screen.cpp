/*
 * Builds the settings page as a scrolling column of tiles and turns what the user does into
 * signals, without changing a setting itself. New values reach the tiles through showState, which
 * also keeps a copy in state_, so that a dialog opened later starts from the current values.
 * Dialogs run in coroutines: the confirm methods return the answer to their caller, while the
 * pickers emit the chosen value. permissionsDialog_ points at the open permissions dialog, so host
 * facilities that arrive meanwhile are shown there as well.
 */
#include "ui/screens/settings_screen.hpp"

#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/settings_options.hpp"
#include "ui/widgets/app_bar.hpp"
#include "ui/widgets/busy_indicator.hpp"
#include "ui/widgets/glyph_icon.hpp"
#include "ui/widgets/licences_dialog.hpp"
#include "ui/widgets/settings_dialogs.hpp"
#include "ui/widgets/settings_tiles.hpp"
#include "ui/widgets/snack_bar.hpp"

namespace lumaris::app {
namespace {

const QString kCodecExplanation = QStringLiteral(
    "The host encodes with your choice if its GPU supports it, otherwise it falls back to H.264. Applies on the next "
    "connect.");
const QString kModeExplanation = QStringLiteral(
    "Auto uses GameStream when it can and falls back to WebRTC. Pick one transport to force it; a forced transport "
    "that cannot connect reports the reason instead of falling back. Applies on the next connect.");

constexpr int kSettingsScreenMaxWidth = 720;

// The literals passed here hold a middle dot, which is outside ASCII, so they are decoded as
// UTF-8.
QString onOff(bool on, const char* whenOn, const char* whenOff) {
    return QString::fromUtf8(on ? whenOn : whenOff);
}

}  // namespace

// The tiles start without a parent. Adding them to the column's layout makes them children of its
// widget, which ends up under this page, so Qt deletes them with the page. A tile created here but
// added to no layout would have no owner.
SettingsScreen::SettingsScreen(QWidget* parent)
    : QWidget(parent),
      account_(new SettingsTile(QString(), QString(), false)),
      deleteAccount_(new SettingsTile(QStringLiteral("Delete account"),
                                      QStringLiteral("Permanently remove your account and all its devices"), true)),
      alwaysOn_(new SwitchTile(QStringLiteral("Always Available"))),
      permissions_(new SettingsTile(QStringLiteral("Host Permissions"), QString(), true)),
      clipboard_(new SwitchTile(QStringLiteral("Share clipboard"))),
      keepAwake_(new SwitchTile(QStringLiteral("Keep screen awake while connected"))),
      connectionMode_(new SettingsTile(QStringLiteral("Connection Mode"), QString(), true)),
      codec_(new SettingsTile(QStringLiteral("Video Codec"), QString(), true)),
      version_(new SettingsTile(QStringLiteral("Version"), QString(), false)) {
    auto* bar = new AppBar(QStringLiteral("Settings"));
    connect(bar->addBackButton(), &QToolButton::clicked, this, &SettingsScreen::backRequested);

    account_->setLeading(new GlyphLabel(QStringLiteral("👤"), palette().color(QPalette::WindowText), 24));
    deleteAccount_->setLeading(new GlyphLabel(QStringLiteral("🗑"), palette().color(QPalette::WindowText), 24));
    deleteAccount_->setTitleRole(QStringLiteral("error"));
    deleteAccount_->setTrailing(nullptr);
    auto* download = new SettingsTile(QStringLiteral("Download update"),
                                      QStringLiteral("Open the download page for the latest version"), true);
    auto* licences =
        new SettingsTile(QStringLiteral("Open Source Licenses"), QStringLiteral("Library information"), true);

    auto* list = new QWidget;
    list->setMaximumWidth(kSettingsScreenMaxWidth);
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 24);
    column->setSpacing(0);
    column->addWidget(settingsHeading(QStringLiteral("Account")));
    column->addWidget(account_);
    column->addWidget(deleteAccount_);
    column->addWidget(settingsHeading(QStringLiteral("Security")));
    column->addWidget(alwaysOn_);
    column->addWidget(permissions_);
    column->addWidget(settingsHeading(QStringLiteral("Streaming")));
    column->addWidget(clipboard_);
    column->addWidget(keepAwake_);
    column->addWidget(connectionMode_);
    column->addWidget(codec_);
    column->addWidget(settingsHeading(QStringLiteral("About")));
    column->addWidget(version_);
    column->addWidget(download);
    column->addWidget(licences);
    column->addStretch();

    auto* centred = new QWidget;
    auto* row = new QHBoxLayout(centred);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch();
    // The column has the only stretch factor above zero, so it takes the width first, up to its
    // maximum, and the stretches beside it share the rest. In a 1000 wide viewport the column gets
    // 720 and each side 140; in a 600 wide one the sides get nothing.
    row->addWidget(list, 100);
    row->addStretch();
    auto* scroll = new QScrollArea;
    // Lets the content follow the viewport's width; without it the content would keep its own size
    // and the centring would have no effect.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(centred);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(bar);
    page->addWidget(scroll, 1);

    connect(deleteAccount_, &SettingsTile::clicked, this, &SettingsScreen::deleteAccountRequested);
    connect(alwaysOn_, &SwitchTile::toggled, this, &SettingsScreen::alwaysOnChanged);
    // The task returned by the coroutine is dropped. A QCoro task starts at once and runs to its
    // end without being held, so the click handler returns while the dialog is still open.
    connect(permissions_, &SettingsTile::clicked, this, [this] { showPermissionsDialog(); });
    connect(clipboard_, &SwitchTile::toggled, this, &SettingsScreen::clipboardSyncChanged);
    connect(keepAwake_, &SwitchTile::toggled, this, &SettingsScreen::keepScreenAwakeChanged);
    connect(connectionMode_, &SettingsTile::clicked, this, [this] { pickConnectionMode(); });
    connect(codec_, &SettingsTile::clicked, this, [this] { pickCodec(); });
    connect(download, &SettingsTile::clicked, this, &SettingsScreen::downloadUpdateRequested);
    connect(licences, &SettingsTile::clicked, this, [this] { runDialog(new LicencesDialog(this)); });
    // Fills the tiles from the default state. It has to come after all the tiles are built, since
    // showState writes to each of them.
    showState(state_);
}

// Takes the whole state and rewrites every tile from it, so callers need not say what changed. The
// constructor passes state_ itself, which makes the assignment below a self-assignment.
void SettingsScreen::showState(const SettingsScreenState& state) {
    state_ = state;
    const AppSettings& settings = state.settings;
    showAccount(state);
    alwaysOn_->setValue(settings.alwaysOnEnabled, QStringLiteral("Allow remote connections when app is running"));
    permissions_->setSubtitle(hostFacilitiesSummary(state.hostFacilities));
    clipboard_->setValue(settings.clipboardSync,
                         onOff(settings.clipboardSync, "On · copy text and images between this device and the host",
                               "Off · clipboards stay separate"));
    keepAwake_->setValue(
        settings.keepScreenAwakeWhileConnected,
        onOff(settings.keepScreenAwakeWhileConnected, "On · force the display to stay awake during a session",
              "Off · use the system screen timeout"));
    connectionMode_->setSubtitle(connectionModeSummary(settings.connectionMode));
    codec_->setSubtitle(codecLabel(settings.preferredCodec) + QStringLiteral(" · applies on next connect"));
    version_->setSubtitle(state.version);
    // The pointer is null before the first dialog and becomes null again by itself when the dialog
    // is deleted.
    if (permissionsDialog_) permissionsDialog_->showFacilities(state.hostFacilities);
}

// Makes the trailing widget anew at each call, so each new sign-out button needs its own
// connection. While signing out the busy indicator takes the button's place, which leaves nothing
// to click a second time.
void SettingsScreen::showAccount(const SettingsScreenState& state) {
    account_->setTitle(state.accountTitle);
    account_->setSubtitle(state.accountSubtitle.value_or(QString()));
    if (state.signingOut) {
        account_->setTrailing(new BusyIndicator(18));
    } else {
        auto* signOut = new QPushButton(QStringLiteral("Sign out"));
        signOut->setIcon(glyphIcon(QStringLiteral("⎋"), palette().color(QPalette::Highlight)));
        connect(signOut, &QPushButton::clicked, this, &SettingsScreen::signOutRequested);
        account_->setTrailing(signOut);
    }
    deleteAccount_->setTrailing(state.deleting ? new BusyIndicator(18) : nullptr);
    // A disabled widget gets no mouse clicks, so deletion cannot be asked for again from this tile
    // until the state says it has ended.
    deleteAccount_->setEnabled(!state.deleting);
}

// Suspends until the dialog closes. Any result other than Accepted counts as a refusal.
QCoro::Task<bool> SettingsScreen::confirmSignOut() {
    const int result = co_await runDialog(
        new ConfirmDialog(QStringLiteral("Sign out?"),
                          QStringLiteral("This device will stop accepting remote connections until you sign in again."),
                          QStringLiteral("Sign out"), false, this));
    co_return result == QDialog::Accepted;
}

// The email is taken by value, so the coroutine's frame holds its own copy while it is suspended
// and does not depend on the caller's string.
QCoro::Task<bool> SettingsScreen::confirmDeleteAccount(QString email) {
    const int result = co_await runDialog(new DeleteAccountDialog(email, this));
    co_return result == QDialog::Accepted;
}

void SettingsScreen::showError(const QString& message) {
    SnackBar::showError(*this, message);
}

// Opens the picker on the current mode and emits the choice if the dialog is accepted. The page or
// the dialog may be deleted during the wait, so both guards are taken before it and tested after
// it; using either object unchecked could touch freed memory. state_ is not changed here: the tile
// keeps its old subtitle until showState brings the new mode.
QCoro::Task<> SettingsScreen::pickConnectionMode() {
    auto* picker = new OptionPickerDialog(QStringLiteral("Connection Mode"), kModeExplanation, connectionModeOptions(),
                                          state_.settings.connectionMode, this);
    const QPointer<OptionPickerDialog> alive(picker);
    const QPointer<SettingsScreen> self(this);
    if (co_await runDialog(picker) == QDialog::Accepted && alive && self) Q_EMIT connectionModeChosen(alive->chosen());
}

// Takes the same course as pickConnectionMode, with the same guards. The choice is not compared
// with the current codec, so accepting the one already set emits the signal too.
QCoro::Task<> SettingsScreen::pickCodec() {
    auto* picker = new OptionPickerDialog(QStringLiteral("Video Codec"), kCodecExplanation, codecOptions(),
                                          state_.settings.preferredCodec, this);
    const QPointer<OptionPickerDialog> alive(picker);
    const QPointer<SettingsScreen> self(this);
    if (co_await runDialog(picker) == QDialog::Accepted && alive && self) Q_EMIT codecChosen(alive->chosen());
}

// The dialog is stored before the wait, so that the answer to a refresh asked for in it can reach
// it through showState. It opens with the facilities already known. Closing it asks for one more
// refresh whatever the result, provided the page still exists; the dialog is not touched after the
// wait and needs no guard.
QCoro::Task<> SettingsScreen::showPermissionsDialog() {
    auto* dialog = new HostPermissionsDialog(this);
    permissionsDialog_ = dialog;
    connect(dialog, &HostPermissionsDialog::refreshRequested, this, &SettingsScreen::hostFacilitiesRefreshRequested);
    dialog->showFacilities(state_.hostFacilities);
    const QPointer<SettingsScreen> self(this);
    co_await runDialog(dialog);
    if (self) Q_EMIT hostFacilitiesRefreshRequested();
}

}  // namespace lumaris::app
