/*
 * Builds the home page from five lasting sections and keeps them in step with the state it is
 * given. The constructor creates the sections, arranges them and then shows the initial state;
 * from then on arrange moves them between one column and two as the width changes, while showState
 * refreshes their contents. Those two are independent, so a resize never rebuilds a list and new
 * state never touches the arrangement. User actions leave as signals, navigation among them as a
 * route path, and the prompts are coroutines that answer once their dialog finishes.
 */
#include "ui/screens/home_screen.hpp"

#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <utility>

#include "ui/widgets/app_bar.hpp"
#include "ui/widgets/app_icon.hpp"
#include "ui/widgets/busy_indicator.hpp"
#include "ui/widgets/dialogs.hpp"
#include "ui/widgets/filled_button.hpp"
#include "ui/widgets/glyph_icon.hpp"
#include "ui/widgets/home_widgets.hpp"
#include "ui/widgets/layout_helpers.hpp"
#include "ui/widgets/snack_bar.hpp"

namespace lumaris::app {
namespace {

const QString kHomeScreenTitle = QStringLiteral("Lumaris Remote");
const QString kSubtitle = QStringLiteral("Low-latency Remote Desktop");
const QString kThisDevice = QStringLiteral("This device");
const QString kRegistering = QStringLiteral("Registering...");
const QString kSameAccount =
    QStringLiteral("Sign in with the same Google account on another device to connect to this one.");
const QString kConnectTitle = QStringLiteral("Connect to your device");
const QString kNoDevices =
    QStringLiteral("No other devices yet. Sign in with the same Google account on another PC or phone to see it here.");
const QString kRecentsTitle = QStringLiteral("Recent connections");
const QString kNoRecents = QStringLiteral("No recent connections yet");

// Upper limits for the page's content, not the point where the arrangement changes; that is
// kWideLayoutWidth in resizeEvent.
constexpr int kNarrowMaxWidth = 600;
constexpr int kWideMaxWidth = 1100;

QFrame* card() {
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("card"));
    return frame;
}

// Gives a card its padded column. The layout belongs to the frame, so deleting the frame removes
// it too.
QVBoxLayout* cardColumn(QFrame* frame) {
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(10);
    return column;
}

// The host's own message replaces the standard text only while connecting or after an error; in
// the other states it is ignored, so a message left from an earlier attempt does not show.
QString availabilityText(const HomeScreenState& state) {
    switch (state.availability) {
        case AlwaysOnStatus::Disabled:
            return QStringLiteral("Offline mode");
        case AlwaysOnStatus::Connecting:
            return state.hostMessage.value_or(QStringLiteral("Connecting..."));
        case AlwaysOnStatus::Online:
            return QStringLiteral("Available for connections");
        case AlwaysOnStatus::InSession:
            return QStringLiteral("In session");
        case AlwaysOnStatus::Error:
            return state.hostMessage.value_or(QStringLiteral("Connection error"));
    }
    // Reached only by a value outside the enumerators above, for which the text is empty.
    return {};
}

}  // namespace

// The order matters: the builders set the member pointers that arrange and showState use without a
// check. The narrow arrangement is the starting point, as the final width is not known yet; the
// first resize event corrects it.
HomeScreen::HomeScreen(QWidget* parent) : QWidget(parent) {
    auto* bar = new AppBar(QString());
    refresh_ = new IconButton(QStringLiteral("↻"), QStringLiteral("Refresh"));
    connect(refresh_, &QToolButton::clicked, this, &HomeScreen::refreshRequested);
    auto* myDevices = new QPushButton(QStringLiteral("My devices"));
    connect(myDevices, &QPushButton::clicked, this, [this] { Q_EMIT navigationRequested(QStringLiteral("/devices")); });
    auto* settings = new IconButton(QStringLiteral("⚙"), QStringLiteral("Settings"));
    connect(settings, &QToolButton::clicked, this, [this] { Q_EMIT navigationRequested(QStringLiteral("/settings")); });
    bar->addAction(refresh_);
    bar->addAction(myDevices);
    bar->addAction(settings);

    header_ = buildHeader();
    identity_ = buildIdentityCard();
    connectCard_ = buildConnectCard();
    recentsPanel_ = buildRecentsPanel();
    hostSection_ = buildHostSection();

    content_ = new QWidget;
    column_ = new QVBoxLayout(content_);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content_);

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(bar);
    page->addWidget(scroll, 1);
    arrange(false);
    showState(state_);
}

QWidget* HomeScreen::buildHeader() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 8, 0, 8);
    row->setSpacing(16);
    // Together with the stretch at the end, this centres the icon and the texts in the row.
    row->addStretch();
    row->addWidget(new AppIcon(48));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(roleLabel(kHomeScreenTitle, QStringLiteral("title")));
    headerSubtitle_ = roleLabel(kSubtitle, QStringLiteral("muted"));
    texts->addWidget(headerSubtitle_);
    row->addLayout(texts);
    row->addStretch();
    return header;
}

QWidget* HomeScreen::buildIdentityCard() {
    QFrame* frame = card();
    QVBoxLayout* column = cardColumn(frame);
    column->addWidget(roleLabel(kThisDevice, QStringLiteral("sectionTitle")));
    accessId_ = roleLabel(kRegistering, QStringLiteral("accessId"));
    // Lets the user mark the id with the mouse and copy it to another device.
    accessId_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(accessId_);
    auto* nameRow = new QHBoxLayout;
    deviceName_ = roleLabel(QString(), QStringLiteral("muted"));
    nameRow->addWidget(deviceName_, 1);
    auto* rename = new QPushButton(QStringLiteral("Rename"));
    connect(rename, &QPushButton::clicked, this, &HomeScreen::renameRequested);
    nameRow->addWidget(rename);
    column->addLayout(nameRow);
    auto* pinRow = new QHBoxLayout;
    pinRow->addWidget(roleLabel(QStringLiteral("PIN"), QStringLiteral("muted")));
    pin_ = new PinDots;
    pinRow->addWidget(pin_, 1);
    auto* change = new QPushButton(QStringLiteral("Change PIN"));
    connect(change, &QPushButton::clicked, this, &HomeScreen::changePinRequested);
    pinRow->addWidget(change);
    column->addLayout(pinRow);
    column->addWidget(roleLabel(kSameAccount, QStringLiteral("muted")));
    return frame;
}

// Holds both faces of the card, the hint for no devices and the list with its button; showDevices
// makes one of them visible.
QWidget* HomeScreen::buildConnectCard() {
    QFrame* frame = card();
    QVBoxLayout* column = cardColumn(frame);
    column->addWidget(roleLabel(kConnectTitle, QStringLiteral("sectionTitle")));
    noDevices_ = roleLabel(kNoDevices, QStringLiteral("muted"));
    column->addWidget(noDevices_);
    devices_ = new QComboBox;
    devices_->setAccessibleName(kConnectTitle);
    // activated comes from the user's choice alone. currentIndexChanged would also fire while
    // showDevices clears and refills the list, and report selections that nobody made.
    connect(devices_, &QComboBox::activated, this,
            [this](int index) { Q_EMIT deviceSelected(devices_->itemData(index).toString()); });
    column->addWidget(devices_);
    connect_ = new FilledButton;
    connect(connect_, &QPushButton::clicked, this, &HomeScreen::connectRequested);
    column->addWidget(connect_);
    return frame;
}

QWidget* HomeScreen::buildRecentsPanel() {
    QFrame* frame = card();
    QVBoxLayout* column = cardColumn(frame);
    column->addWidget(roleLabel(kRecentsTitle, QStringLiteral("sectionTitle")));
    // The rows have a layout of their own inside the card, so showRecents can clear them without
    // taking the title away.
    recents_ = new QVBoxLayout;
    recents_->setSpacing(6);
    column->addLayout(recents_);
    column->addStretch();
    return frame;
}

// Starts out empty; showHost fills it and, on a later change, clears and refills it.
QWidget* HomeScreen::buildHostSection() {
    auto* section = new QWidget;
    host_ = new QVBoxLayout(section);
    host_->setContentsMargins(0, 0, 0, 0);
    return section;
}

void HomeScreen::arrange(bool wide) {
    // arranged_ lets the very first call through even when the wanted arrangement equals the
    // initial wide_. After that, a call that changes nothing costs nothing, so resizing can call
    // it freely.
    if (arranged_ && wide == wide_) return;
    arranged_ = true;
    wide_ = wide;
    // The sections move between the two arrangements; only the layouts are rebuilt.
    for (QWidget* section : {header_, identity_, connectCard_, recentsPanel_, hostSection_})
        section->setParent(nullptr);
    // The previous `inner` goes away here. The sections were its children and would be destroyed
    // with it, hence the loop above that detaches them first.
    clearLayout(*column_);
    // Gives the sections an owner again at once; without a parent they would be separate windows
    // when shown. Adding them to the layouts below then moves them into the new `inner`.
    for (QWidget* section : {header_, identity_, connectCard_, recentsPanel_, hostSection_})
        section->setParent(content_);
    column_->setContentsMargins(16, 8, 16, 24);
    column_->setSpacing(16);
    headerSubtitle_->setVisible(true);

    auto* centre = new QHBoxLayout;
    centre->addStretch();
    auto* inner = new QWidget;
    inner->setMaximumWidth(wide ? kWideMaxWidth : kNarrowMaxWidth);
    // The large factor gives `inner` the width until its maximum is reached, and the stretches on
    // both sides share what is left. In a content area of 1400, the margins leave 1368, `inner`
    // takes 1100 in the wide arrangement, and about 134 stays free on each side.
    centre->addWidget(inner, 100);
    centre->addStretch();
    auto* stack = new QVBoxLayout(inner);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(16);
    stack->addWidget(header_);
    if (wide) {
        auto* row = new QHBoxLayout;
        row->setSpacing(16);
        auto* left = new QVBoxLayout;
        left->setSpacing(16);
        left->addWidget(identity_);
        left->addWidget(connectCard_);
        left->addWidget(hostSection_);
        left->addStretch();
        // The factors 3 and 2 give the left column about three fifths of the row and the recents
        // two fifths.
        row->addLayout(left, 3);
        // Aligned to the top, the card keeps its own height instead of growing to that of the left
        // column.
        row->addWidget(recentsPanel_, 2, Qt::AlignTop);
        stack->addLayout(row);
    } else {
        // In one column the recents come before the host section, whereas the wide arrangement
        // keeps the host section under the connect card.
        for (QWidget* section : {identity_, connectCard_, recentsPanel_, hostSection_}) stack->addWidget(section);
    }
    column_->addLayout(centre);
    column_->addStretch();
    // setParent hides a widget, so after the moves above the sections have to be shown explicitly.
    for (QWidget* section : {header_, identity_, connectCard_, recentsPanel_, hostSection_}) section->show();
}

void HomeScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Called on each resize, but arrange does work only when the width crosses the limit.
    arrange(width() >= kWideLayoutWidth);
}

void HomeScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Show events also come when the page returns after being hidden, and firstShown must not
    // repeat then. The flag is set before the signal, so a slot that causes another show event
    // cannot trigger it twice.
    if (shownOnce_) return;
    shownOnce_ = true;
    Q_EMIT firstShown();
}

void HomeScreen::showState(const HomeScreenState& state) {
    // The list is refreshed in the background: a section is rebuilt only when what it shows
    // changed, so that an open drop-down or a hovered row stays as it is.
    const bool first = !stateShown_;
    // Swaps in the new state and keeps the old one for the comparisons below. `first` overrides
    // them, because an initial state equal to the default one would otherwise leave the sections
    // unbuilt.
    const HomeScreenState before = std::exchange(state_, state);
    stateShown_ = true;
    refresh_->setEnabled(!state.loading);
    accessId_->setText(state.accessId.value_or(kRegistering));
    deviceName_->setText(state.deviceName);
    pin_->setPin(state.pin.value_or(QString()));
    // These are the fields showDevices reads. Rebuilding closes an open drop-down, so a change
    // elsewhere in the state must not lead here.
    if (first || before.otherDevices != state.otherDevices || before.selectedDeviceId != state.selectedDeviceId)
        showDevices(state);
    connect_->setLabel(state.connecting ? QStringLiteral("Connecting…") : QStringLiteral("Connect"));
    connect_->setEnabled(!state.connecting);
    if (first || before.recents != state.recents) showRecents(state);
    // The condition has to name each field that showHost and availabilityText read; one that is
    // used there but not compared here would leave the card outdated.
    if (first || before.showHostSection != state.showHostSection || before.alwaysOnEnabled != state.alwaysOnEnabled ||
        before.hosting != state.hosting || before.availability != state.availability ||
        before.hostMessage != state.hostMessage)
        showHost(state);
}

// With no other device, the hint replaces the list and the connect button. Otherwise the list is
// refilled from scratch, each item carrying the device's id as data, which is what deviceSelected
// later sends.
void HomeScreen::showDevices(const HomeScreenState& state) {
    const bool none = state.otherDevices.isEmpty();
    noDevices_->setVisible(none);
    devices_->setVisible(!none);
    connect_->setVisible(!none);
    devices_->clear();
    const QColor online(46, 160, 67);
    const QColor offline = palette().color(QPalette::PlaceholderText);
    for (const Device& device : state.otherDevices) {
        devices_->addItem(glyphIcon(QStringLiteral("●"), device.isOnline ? online : offline, 12),
                          device.label().trimmed(), device.id);
        // The item just added is the last one, so the third device gets index 2. If no id matches,
        // Qt leaves the first item current.
        if (device.id == state.selectedDeviceId) devices_->setCurrentIndex(devices_->count() - 1);
    }
}

void HomeScreen::showRecents(const HomeScreenState& state) {
    // Also removes the line for an empty list, so it does not linger once there are recents.
    clearLayout(*recents_);
    if (state.recents.isEmpty()) {
        recents_->addWidget(roleLabel(kNoRecents, QStringLiteral("muted")));
        return;
    }
    for (const HomeRecent& recent : state.recents) {
        auto* row = new RecentConnectionRow(recent);
        // Copied for the handlers, as `recent` refers into the state given to this call while the
        // row stays until the next rebuild.
        const QString accessId = recent.accessId;
        connect(row, &RecentConnectionRow::connectRequested, this,
                [this, accessId] { Q_EMIT recentConnectRequested(accessId); });
        connect(row, &RecentConnectionRow::removeRequested, this,
                [this, accessId] { Q_EMIT recentRemoveRequested(accessId); });
        recents_->addWidget(row);
    }
}

void HomeScreen::showHost(const HomeScreenState& state) {
    // Cleared before the visibility check, so a hidden section holds no leftover card.
    clearLayout(*host_);
    hostSection_->setVisible(state.showHostSection);
    if (!state.showHostSection) return;
    QFrame* frame = card();
    QVBoxLayout* column = cardColumn(frame);
    // Without always-on hosting the section is one clickable card leading to the host page; with
    // it, a status line with a spinner while connecting and a retry button after an error.
    if (!state.alwaysOnEnabled) {
        // Started from the host page, host mode runs on its own: the card leads back to that page.
        auto* start = state.hosting ? new ClickableCard(QStringLiteral("Host Mode"), availabilityText(state))
                                    : new ClickableCard(QStringLiteral("Start as Host"),
                                                        QStringLiteral("Set this device as remote control target"));
        connect(start, &ClickableCard::clicked, this, [this] { Q_EMIT navigationRequested(QStringLiteral("/host")); });
        host_->addWidget(start);
        // The frame was made before this branch and has no parent yet, so nothing else would
        // delete it.
        delete frame;
        return;
    }
    auto* row = new QHBoxLayout;
    if (state.availability == AlwaysOnStatus::Connecting) row->addWidget(new BusyIndicator(18));
    const QString role = state.availability == AlwaysOnStatus::Error ? QStringLiteral("error") : QString();
    row->addWidget(roleLabel(availabilityText(state), role), 1);
    if (state.availability == AlwaysOnStatus::Error) {
        auto* retry = new QPushButton(QStringLiteral("Retry"));
        connect(retry, &QPushButton::clicked, this, &HomeScreen::retryHostingRequested);
        row->addWidget(retry);
    }
    // The row's widgets become children of the frame here, and the frame itself joins the section
    // in the next step, so everything goes together at the next clearLayout.
    column->addLayout(row);
    host_->addWidget(frame);
}

// Cancelling, or the dialog being destroyed while it is awaited, gives no value. Any other result
// gives the PIN, with the flag set only for kSave, so the caller can use a PIN once without
// storing it.
QCoro::Task<std::optional<PinEntry>> HomeScreen::askPin(QString deviceLabel) {
    auto* dialog = new PinInputDialog(deviceLabel, this);
    const QPointer<PinInputDialog> alive(dialog);
    const int result = co_await runDialog(dialog);
    if (!alive || result == QDialog::Rejected) co_return std::nullopt;
    co_return PinEntry{alive->pin(), result == PinInputDialog::kSave};
}

void HomeScreen::showProgress(bool shown) {
    if (!shown) {
        if (progress_) progress_->deleteLater();
        return;
    }
    if (!progress_) progress_ = new ProgressDialog(this);
    progress_->open();
}

void HomeScreen::showError(const QString& message) {
    SnackBar::showError(*this, message);
}

// The text is returned exactly as the dialog gives it; no value means cancelled, which differs
// from an accepted empty text.
QCoro::Task<std::optional<QString>> HomeScreen::askNewPin(QString currentPin) {
    auto* dialog = new TextEntryDialog(QStringLiteral("Change PIN"), QStringLiteral("PIN"), currentPin, true, this);
    const QPointer<TextEntryDialog> alive(dialog);
    const int result = co_await runDialog(dialog);
    if (!alive || result != QDialog::Accepted) co_return std::nullopt;
    co_return alive->text();
}

// Like askNewPin, but spaces around the name are removed, so a name of nothing but spaces comes
// back as an empty string and not as a cancel. The caller has to tell the two apart.
QCoro::Task<std::optional<QString>> HomeScreen::askDeviceName(QString currentName) {
    auto* dialog = new TextEntryDialog(QStringLiteral("Rename this device"), QStringLiteral("Host name"), currentName,
                                       false, this);
    const QPointer<TextEntryDialog> alive(dialog);
    const int result = co_await runDialog(dialog);
    if (!alive || result != QDialog::Accepted) co_return std::nullopt;
    co_return alive->text().trimmed();
}

// Only Accepted counts as a yes; "Later" and closing the dialog both give false.
QCoro::Task<bool> HomeScreen::askUpdate(QString latestVersion, QString installedVersion) {
    const QString text = QStringLiteral("A new version ") + latestVersion + QStringLiteral(" is available (you have ") +
                         installedVersion + QStringLiteral("). Update now?");
    const int result = co_await runDialog(new ConfirmDialog(
        QStringLiteral("Update available"), text, QStringLiteral("Update"), false, this, QStringLiteral("Later")));
    co_return result == QDialog::Accepted;
}

void HomeScreen::showNotice(const QString& message, std::chrono::milliseconds duration) {
    SnackBar::showNotice(*this, message, duration);
}

}  // namespace lumaris::app
