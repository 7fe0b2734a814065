/*
 * Shows one transfer as a row and updates it in place. The row keeps a copy of the transfer it
 * displays; setTransfer compares the new one with it and refreshes only the name, the status part
 * or the figures, as needed. Both show methods read that copy alone, so it has to be replaced
 * before they run. Cancelling is only signalled, and the row changes when a new transfer state
 * arrives.
 */
#include "ui/widgets/file_browser_rows.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStyle>
#include <QVBoxLayout>

#include "ui/file_browser_rules.hpp"
#include "ui/widgets/glyph_icon.hpp"

namespace lumaris::app {
namespace {

QLabel* elidedLabel(const QString& text) {
    auto* label = new QLabel(text);
    // Ignoring the width hint keeps a long text from widening the row; the label takes the width
    // the layout gives it.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QString statusTone(TransferStatus status) {
    if (status == TransferStatus::Completed) return QStringLiteral("completed");
    if (status == TransferStatus::Failed) return QStringLiteral("failed");
    return QStringLiteral("muted");
}

QColor statusColor(TransferStatus status, const QPalette& palette) {
    switch (status) {
        case TransferStatus::InProgress:
            return palette.color(QPalette::Highlight);
        case TransferStatus::Completed:
            return QColor(76, 175, 80);
        case TransferStatus::Failed:
            return QColor(198, 40, 40);
        // Both share the grey below; without a default label, compilers can warn when a new status
        // is not handled.
        case TransferStatus::Pending:
        case TransferStatus::Cancelled:
            break;
    }
    return QColor(158, 158, 158);
}

}  // namespace

TransferProgressRow::TransferProgressRow(const TransferInfo& transfer, QWidget* parent)
    : QWidget(parent),
      icon_(new GlyphLabel(transferStatusGlyph(transfer), statusColor(transfer.status, palette()), 16)),
      name_(elidedLabel(transfer.fileName)),
      status_(elidedLabel(QString())),
      bar_(new QProgressBar),
      figures_(new QLabel),
      cancel_(new IconButton(QStringLiteral("✕"), QStringLiteral("Cancel"))),
      shown_(transfer) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(8);
    row->addWidget(icon_, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->addWidget(name_);
    status_->setObjectName(QStringLiteral("transferStatus"));
    column->addWidget(status_);
    bar_->setObjectName(QStringLiteral("transferProgress"));
    bar_->setTextVisible(false);
    // Thousandths let the bar move in steps finer than one percent.
    bar_->setRange(0, 1000);
    column->addWidget(bar_);
    row->addLayout(column, 1);
    figures_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(figures_);
    row->addWidget(cancel_);
    connect(cancel_, &QToolButton::clicked, this, &TransferProgressRow::cancelRequested);
    // Runs after the layouts have given the widgets their parent: setVisible(true) on a widget
    // without one would open it as a separate window.
    showStatus();
    showFigures();
}

void TransferProgressRow::setTransfer(const TransferInfo& transfer) {
    if (transfer == shown_) return;
    // Stores the new state first, since showStatus and showFigures read shown_, and keeps the old
    // one for the comparisons.
    const TransferInfo before = std::exchange(shown_, transfer);
    if (transfer.fileName != before.fileName) name_->setText(transfer.fileName);
    if (transfer.status != before.status || transfer.isUpload != before.isUpload ||
        transfer.errorMessage != before.errorMessage) {
        showStatus();
    }
    if (transfer.progress != before.progress || transfer.bytesPerSecond != before.bytesPerSecond) showFigures();
}

void TransferProgressRow::showStatus() {
    const bool running = shown_.status == TransferStatus::InProgress;
    icon_->setGlyph(transferStatusGlyph(shown_), statusColor(shown_.status, palette()));
    status_->setText(transferStatusText(shown_));
    status_->setProperty("tone", statusTone(shown_.status));
    // The theme colours the status text by this property.
    status_->style()->unpolish(status_);
    status_->style()->polish(status_);
    // The status text and the group of bar, figures and cancel button replace each other: only a
    // transfer in progress shows the latter.
    status_->setVisible(!running);
    bar_->setVisible(running);
    figures_->setVisible(running);
    cancel_->setVisible(running);
}

void TransferProgressRow::showFigures() {
    // The cast drops the fraction, so a progress of 0.4567 sets 456 and 0.9999 sets 999; the bar
    // is full only from 1.0 on.
    bar_->setValue(static_cast<int>(shown_.progress * 1000));
    QString figures = transferPercentText(shown_.progress);
    // Without a positive speed the figures are the percentage alone, with no second line.
    if (shown_.bytesPerSecond > 0) figures += u'\n' + formatTransferSpeed(shown_.bytesPerSecond);
    figures_->setText(figures);
}

}  // namespace lumaris::app
