/*
 * Builds the layers that sit over the remote video page and the round button that opens the
 * toolbar. Each layer is a styled frame whose constructor lays out its children once; later calls
 * refill that content. The connection overlay keeps the last model it was shown with, and its copy
 * and retry handlers read that model, so they do nothing before the first show(model). The toolbar
 * button sorts raw mouse events into a tap or a drag and reports them through signals; it does not
 * move itself.
 */
#include "ui/widgets/remote_overlays.hpp"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/widgets/busy_indicator.hpp"
#include "ui/widgets/glyph_icon.hpp"

namespace lumaris::app {
namespace {

const QString kWhiteText = QStringLiteral("color: white; background: transparent;");

QLabel* whiteLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(kWhiteText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// Connecting and reconnecting share the busy indicator and differ only in colour. Connected has no
// icon and yields null, which the caller must check. With no default case, a compiler can warn
// when a new status is left out.
QWidget* statusIcon(RemoteSessionStatus status, QWidget* parent) {
    switch (status) {
        case RemoteSessionStatus::Connecting:
        case RemoteSessionStatus::Reconnecting: {
            auto* busy = new BusyIndicator(40, parent);
            busy->setColor(status == RemoteSessionStatus::Connecting ? QColor(Qt::white) : QColor(255, 152, 0));
            return busy;
        }
        case RemoteSessionStatus::Disconnected:
            return new GlyphLabel(QStringLiteral("⊘"), Qt::white, 48, parent);
        case RemoteSessionStatus::Error:
            return new GlyphLabel(QStringLiteral("⚠"), Qt::white, 48, parent);
        case RemoteSessionStatus::Connected:
            break;
    }
    return nullptr;
}

}  // namespace

// The column starts as stretch, text row, spacing, copy button, stretch. The two stretches keep
// the content vertically centred, and show() relies on the first one being item 0.
RemoteConnectionOverlay::RemoteConnectionOverlay(QWidget* parent)
    : QFrame(parent), column_(new QVBoxLayout(this)), text_(whiteLabel({}, this)) {
    setObjectName(QStringLiteral("remoteConnectionOverlay"));
    // The id selector keeps the dark background off the child widgets, which a rule without a
    // selector would also reach.
    setStyleSheet(QStringLiteral("#remoteConnectionOverlay { background: rgba(0, 0, 0, 222); }"));
    auto* copy = new QPushButton(glyphIcon(copyGlyph(), Qt::white, 18), QStringLiteral("오류 내용 복사"), this);
    copy->setFlat(true);
    copy->setStyleSheet(kWhiteText);
    copy_ = copy;
    column_->addStretch();
    // Centred in a row, not by alignment in the column: an aligned label is given the height its
    // text needs at the column's full width, and a wrapped message lost its first and last lines.
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(text_);
    row->addStretch();
    column_->addLayout(row);
    column_->addSpacing(16);
    column_->addWidget(copy_, 0, Qt::AlignHCenter);
    column_->addStretch();
    connect(copy_, &QAbstractButton::clicked, this, [this] {
        // There is no model before the first show(model), and a model may carry no message. The
        // clipboard gets the message itself, not the display text built from it.
        if (!model_ || !model_->message) return;
        QApplication::clipboard()->setText(*model_->message);
        Q_EMIT messageCopied();
    });
}

void RemoteConnectionOverlay::show(const RemoteOverlayModel& model) {
    // An empty model_ differs from any model, so the first call builds the icon. An equal model
    // keeps the current widget, so repeated calls do not restart a busy indicator. Deleting the
    // old icon also takes it out of the layout.
    if (model_ != model) {
        delete icon_;
        icon_ = statusIcon(model.status, this);
        // Index 1 is right after the top stretch, which puts the icon above the text row.
        if (icon_ != nullptr) column_->insertWidget(1, icon_, 0, Qt::AlignHCenter);
    }
    // Stored only after the comparison above, which needs the previous model.
    model_ = model;
    text_->setText(remoteOverlayText(model.status, model.message));
    // A message of nothing but whitespace counts as none, so the button is not offered for it.
    copy_->setVisible(model.status == RemoteSessionStatus::Error && model.message &&
                      !model.message->trimmed().isEmpty());
    setAccessibleName(model.retry ? QStringLiteral("Retry connection") : QString());
    setCursor(model.retry ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // show(model) hides the inherited show(), so the base version has to be named.
    QFrame::show();
}

// Accepting the press keeps it from travelling on to the parent widget, whether or not a retry is
// on offer.
void RemoteConnectionOverlay::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (model_ && model_->retry) Q_EMIT retryRequested();
}

RemoteViewOnlyBanner::RemoteViewOnlyBanner(QWidget* parent) : QFrame(parent), text_(new QLabel(this)) {
    setObjectName(QStringLiteral("remoteViewOnlyBanner"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setStyleSheet(QStringLiteral("#remoteViewOnlyBanner { background: rgba(255, 140, 0, 235); border-radius: 8px; }"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->addWidget(new GlyphLabel(QStringLiteral("👁"), Qt::white, 20, this));
    text_->setStyleSheet(kWhiteText);
    text_->setWordWrap(true);
    row->addWidget(text_, 1);
}

void RemoteViewOnlyBanner::setText(const QString& text) {
    text_->setText(text);
}

// Must run again after the page is resized or the text changes, because setText leaves the
// geometry alone. A page 1280 wide gives min(720, 1248) = 720 at x = 280; a page 500 wide gives
// 468 at x = 16.
void RemoteViewOnlyBanner::place(QSize page) {
    constexpr int kTop = 72;
    constexpr int kSide = 16;
    constexpr int kMaximumWidth = 720;
    const int width = std::min(kMaximumWidth, page.width() - 2 * kSide);
    // Wrapped text makes the height depend on the width. Without a positive answer for that width,
    // the size hint is used.
    const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
    setGeometry((page.width() - width) / 2, kTop, width, height);
}

RemoteDropVeil::RemoteDropVeil(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("remoteDropVeil"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setStyleSheet(
        QStringLiteral("#remoteDropVeil { background: rgba(33, 150, 243, 77); }"
                       "#remoteDropBox { background: rgba(33, 150, 243, 230); border: 2px solid white;"
                       " border-radius: 16px; }"));
    auto* box = new QFrame(this);
    box->setObjectName(QStringLiteral("remoteDropBox"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(32, 32, 32, 32);
    column->addWidget(new GlyphLabel(QStringLiteral("⬆"), Qt::white, 48, box), 0, Qt::AlignHCenter);
    column->addSpacing(16);
    QLabel* text = whiteLabel(QStringLiteral("Drop files here\nto upload to the desktop"), box);
    text->setStyleSheet(kWhiteText + QStringLiteral(" font-weight: bold;"));
    column->addWidget(text);
    auto* layout = new QVBoxLayout(this);
    // Centre alignment keeps the box at its own size instead of stretching it over the veil.
    layout->addWidget(box, 0, Qt::AlignCenter);
}

// The labels and the bar are created before the inner box exists, so they start as children of the
// veil and move into the box below.
RemoteUploadBox::RemoteUploadBox(QWidget* parent)
    : QFrame(parent), name_(whiteLabel({}, this)), bar_(new QProgressBar(this)), line_(whiteLabel({}, this)) {
    setObjectName(QStringLiteral("remoteUploadVeil"));
    setStyleSheet(
        QStringLiteral("#remoteUploadVeil { background: rgba(0, 0, 0, 138); }"
                       "#remoteUploadBox { background: rgb(33, 33, 33); border-radius: 12px; }"));
    auto* box = new QFrame(this);
    box->setObjectName(QStringLiteral("remoteUploadBox"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(24, 24, 24, 24);
    column->addWidget(new GlyphLabel(QStringLiteral("📄"), Qt::white, 40, box), 0, Qt::AlignHCenter);
    name_->setParent(box);
    column->addWidget(name_);
    bar_->setParent(box);
    bar_->setFixedWidth(200);
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    column->addWidget(bar_, 0, Qt::AlignHCenter);
    line_->setParent(box);
    column->addWidget(line_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(box, 0, Qt::AlignCenter);
}

void RemoteUploadBox::show(const QString& fileName, double progress, double bytesPerSecond) {
    name_->setText(fileName);
    // Progress is a fraction: 0.25 sets the bar to 250 of 1000, and 1.2 is clamped to 1000.
    bar_->setValue(static_cast<int>(std::clamp(progress, 0.0, 1.0) * 1000));
    line_->setText(uploadProgressLine(progress, bytesPerSecond));
    QFrame::show();
}

RemoteToolbarToggle::RemoteToolbarToggle(QWidget* parent) : QToolButton(parent) {
    setObjectName(QStringLiteral("remoteToolbarToggle"));
    setToolTip(QStringLiteral("Settings · drag to move"));
    setFixedSize(kExtent, kExtent);
    setIconSize(QSize(20, 20));
    setToolbarShown(false);
}

void RemoteToolbarToggle::setToolbarShown(bool shown) {
    setIcon(glyphIcon(shown ? QStringLiteral("✕") : QStringLiteral("⚙"), Qt::white, 20));
    setAccessibleName(shown ? QStringLiteral("Close toolbar") : QStringLiteral("Open toolbar"));
    // The radius of 19 is half of kExtent, which makes the button a circle, so the two must change
    // together.
    setStyleSheet(shown ? QStringLiteral("QToolButton { background: rgba(33, 150, 243, 204); border: 1px solid rgb(33, "
                                         "150, 243); border-radius: 19px; }")
                        : QStringLiteral("QToolButton { background: rgba(0, 0, 0, 128); border: 1px solid rgba(255, "
                                         "255, 255, 77); border-radius: 19px; }"));
}

// The base handler is not called, so a mouse press does not lead to clicked(); listeners use
// tapped() and the drag signals.
void RemoteToolbarToggle::mousePressEvent(QMouseEvent* event) {
    pressedAt_ = event->globalPosition();
    dragging_ = false;
    event->accept();
}

void RemoteToolbarToggle::mouseMoveEvent(QMouseEvent* event) {
    if (!pressedAt_) return;
    const QPointF delta = event->globalPosition() - *pressedAt_;
    // Until the drag starts, pressedAt_ stays at the press point, so small moves add up. With a
    // start distance of 10, an offset of (4, 3) has length 7 and is held back; (8, 5) has length
    // 13 and is reported whole.
    if (!dragging_ && delta.manhattanLength() < QApplication::startDragDistance()) return;
    if (!dragging_) {
        dragging_ = true;
        Q_EMIT dragStarted();
    }
    // From here each delta is relative to the last reported position. Global coordinates are
    // needed because local ones would shift when the button is moved under the pointer.
    pressedAt_ = event->globalPosition();
    Q_EMIT dragged(delta);
}

void RemoteToolbarToggle::mouseReleaseEvent(QMouseEvent* event) {
    // A press that ends outside the button without becoming a drag is neither. The state is
    // cleared before tapped() goes out, so its handlers see a finished gesture.
    const bool tap = pressedAt_ && !dragging_ && rect().contains(event->position().toPoint());
    pressedAt_.reset();
    dragging_ = false;
    if (tap) Q_EMIT tapped();
}

}  // namespace lumaris::app
