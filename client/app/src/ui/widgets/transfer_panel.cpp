#include "ui/widgets/transfer_panel.hpp"

#include <QEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include "ui/widgets/file_browser_rows.hpp"

namespace lumaris::app {

TransferPanel::TransferPanel(QWidget* parent) : QScrollArea(parent), rows_(new QVBoxLayout) {
    setObjectName(QStringLiteral("transferPanel"));
    // Not a stop of its own for Tab, where its focus would show nowhere: its rows' buttons are.
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    auto* content = new QWidget;
    content->setLayout(rows_);
    rows_->setContentsMargins(8, 8, 8, 8);
    rows_->setSpacing(0);
    setWidget(content);
    QScrollBar* bar = verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { followsNewest_ = value == bar->maximum(); });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (followsNewest_) bar->setValue(maximum);
    });
}

// Transfers are only ever added to the list: the rows of those shown already stay and follow
// them; a list that is not the shown one grown is shown afresh from where they part.
void TransferPanel::showTransfers(const QList<TransferInfo>& transfers) {
    qsizetype kept = 0;
    while (kept < shown_.size() && kept < transfers.size() && shown_[kept]->transferId() == transfers[kept].id) {
        shown_[kept]->setTransfer(transfers[kept]);
        ++kept;
    }
    for (TransferProgressRow* gone : shown_.sliced(kept)) {
        rows_->removeWidget(gone);
        gone->hide();
        gone->deleteLater();
    }
    shown_.resize(kept);
    if (kept == transfers.size()) return;
    for (const TransferInfo& transfer : transfers.sliced(kept)) {
        auto* row = new TransferProgressRow(transfer);
        const QString id = transfer.id;
        connect(row, &TransferProgressRow::cancelRequested, this, [this, id] { Q_EMIT cancelRequested(id); });
        rows_->addWidget(row);
        shown_ << row;
    }
    followsNewest_ = true;
    updateGeometry();
}

// As tall as the rows: the page's layout bounds it by the panel's maximum height.
QSize TransferPanel::sizeHint() const {
    return widget()->sizeHint() + QSize(0, 2 * frameWidth());
}

// A row at least while there is one, so that a small window still shows what runs.
QSize TransferPanel::minimumSizeHint() const {
    const int row = shown_.isEmpty() ? 0 : shown_.front()->sizeHint().height() + rows_->contentsMargins().top();
    return {0, std::min(row, sizeHint().height())};
}

// Rows added or grown change the height the panel asks of the page.
bool TransferPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

}  // namespace lumaris::app
