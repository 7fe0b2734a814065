/*
 * Draws the account's devices as cards, or a spinner or an empty page in their place, and turns
 * clicks into signals. State comes in through showState, which picks the page and rebuilds the
 * cards. The prompts are coroutines that open a dialog and resume when it finishes, so the screen
 * may be gone by then; what they return is plain data. Nothing here changes a device: that is left
 * to whoever receives the signals and the answers.
 */
#include "ui/screens/devices_screen.hpp"

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "ui/widgets/app_bar.hpp"
#include "ui/widgets/busy_indicator.hpp"
#include "ui/widgets/device_card.hpp"
#include "ui/widgets/dialogs.hpp"
#include "ui/widgets/glyph_icon.hpp"
#include "ui/widgets/layout_helpers.hpp"
#include "ui/widgets/snack_bar.hpp"

namespace lumaris::app {
namespace {

const QString kDevicesTitle = QStringLiteral("My Devices");
const QString kRefresh = QStringLiteral("Refresh");
const QString kEmptyTitle = QStringLiteral("No devices online");
const QString kEmptyLine = QStringLiteral("Start Host Mode on another device to see it here");

// The values double as indexes into body_, so the constructor must insert the pages in this order.
enum Page { Loading, Empty, List };

// The button is made and connected by the constructor, which has the signal to forward to; here it
// is only styled and placed, and the layout makes it a child of the page.
QWidget* emptyState(QPushButton* refresh) {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(32, 32, 32, 32);
    column->addStretch();
    QColor faded = page->palette().color(QPalette::WindowText);
    faded.setAlphaF(0.3);
    column->addWidget(new GlyphLabel(QStringLiteral("🖥"), faded, 64), 0, Qt::AlignHCenter);
    column->addSpacing(16);
    auto* title = new QLabel(kEmptyTitle);
    title->setObjectName(QStringLiteral("sectionTitle"));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    column->addSpacing(8);
    auto* line = new QLabel(kEmptyLine);
    line->setObjectName(QStringLiteral("muted"));
    line->setAlignment(Qt::AlignCenter);
    line->setWordWrap(true);
    column->addWidget(line);
    column->addSpacing(24);
    refresh->setObjectName(QStringLiteral("outlined"));
    refresh->setIcon(glyphIcon(QStringLiteral("↻"), page->palette().color(QPalette::Highlight)));
    column->addWidget(refresh, 0, Qt::AlignHCenter);
    column->addStretch();
    return page;
}

}  // namespace

// cards_ is built on list_, so list_ has to stay declared before it in the class.
DevicesScreen::DevicesScreen(QWidget* parent)
    : QWidget(parent),
      refresh_(new IconButton(QStringLiteral("↻"), kRefresh)),
      body_(new QStackedWidget),
      list_(new QWidget),
      cards_(new QVBoxLayout(list_)) {
    auto* bar = new AppBar(kDevicesTitle);
    connect(bar->addBackButton(), &QToolButton::clicked, this, &DevicesScreen::backRequested);
    bar->addAction(refresh_);
    connect(refresh_, &QToolButton::clicked, this, &DevicesScreen::refreshRequested);

    auto* loading = new QWidget;
    auto* loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addWidget(new BusyIndicator(36), 0, Qt::AlignCenter);
    auto* emptyRefresh = new QPushButton(kRefresh);
    connect(emptyRefresh, &QPushButton::clicked, this, &DevicesScreen::refreshRequested);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(list_);
    cards_->setContentsMargins(16, 16, 16, 16);
    cards_->setSpacing(12);
    body_->insertWidget(Loading, loading);
    body_->insertWidget(Empty, emptyState(emptyRefresh));
    body_->insertWidget(List, scroll);

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(bar);
    page->addWidget(body_, 1);
}

void DevicesScreen::showState(const DevicesScreenState& state) {
    refresh_->setEnabled(!state.loading);
    // The spinner stands in only while there are no devices to show: a refresh with devices
    // already listed keeps the list on view and just disables the refresh button.
    if (state.devices.isEmpty()) {
        body_->setCurrentIndex(state.loading ? Loading : Empty);
        return;
    }
    clearLayout(*cards_);
    for (const Device& device : state.devices) cards_->addWidget(cardFor(device, device.id == state.thisDeviceId));
    // The stretch takes the spare height, so that a few cards sit at the top instead of spreading
    // over the page.
    cards_->addStretch();
    body_->setCurrentIndex(List);
}

QWidget* DevicesScreen::cardFor(const Device& device, bool isThisDevice) {
    auto* card = new DeviceCard(device, isThisDevice, !isThisDevice, !isThisDevice);
    // The handlers keep a copy of the id, because `device` refers into the state given to
    // showState, which need not live as long as the card.
    const QString id = device.id;
    connect(card, &DeviceCard::connectRequested, this, [this, id] { Q_EMIT connectRequested(id); });
    connect(card, &DeviceCard::deleteRequested, this, [this, id] { Q_EMIT deleteRequested(id); });
    return card;
}

// Nothing is returned on cancel, nor when the dialog was destroyed while it was awaited, for
// instance together with this screen, its parent. The QPointer is tested first, as pin() may be
// read only from a live dialog. A result other than Rejected gives the PIN, and kSave alone marks
// it to be remembered.
QCoro::Task<std::optional<PinEntry>> DevicesScreen::askPin(QString deviceLabel) {
    auto* dialog = new PinInputDialog(deviceLabel, this);
    const QPointer<PinInputDialog> alive(dialog);
    const int result = co_await runDialog(dialog);
    if (!alive || result == QDialog::Rejected) co_return std::nullopt;
    co_return PinEntry{alive->pin(), result == PinInputDialog::kSave};
}

void DevicesScreen::showProgress(bool shown) {
    if (!shown) {
        if (progress_) progress_->deleteLater();
        return;
    }
    if (!progress_) progress_ = new ProgressDialog(this);
    progress_->open();
}

void DevicesScreen::showError(const QString& message) {
    SnackBar::showError(*this, message);
}

// Closing or cancelling the dialog counts as a no: only Accepted gives true.
QCoro::Task<bool> DevicesScreen::confirmDeleteDevice(QString deviceLabel) {
    const QString text = QStringLiteral("Remove \"") + deviceLabel +
                         QStringLiteral("\" from your account? It will reappear only if it signs in again.");
    const int result = co_await runDialog(
        new ConfirmDialog(QStringLiteral("Delete device"), text, QStringLiteral("Delete"), true, this));
    co_return result == QDialog::Accepted;
}

void DevicesScreen::showNotice(const QString& message, std::chrono::milliseconds duration) {
    SnackBar::showNotice(*this, message, duration);
}

}  // namespace lumaris::app
