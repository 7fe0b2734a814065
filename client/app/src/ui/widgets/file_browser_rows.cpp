#include "ui/widgets/file_browser_rows.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QVBoxLayout>

#include "ui/file_browser_rules.hpp"
#include "ui/widgets/glyph_icon.hpp"

namespace lumaris::app {
namespace {

QLabel* elidedLabel(const QString& text) {
    auto* label = new QLabel(text);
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
        case TransferStatus::Pending:
        case TransferStatus::Cancelled:
            break;
    }
    return QColor(158, 158, 158);
}

}  // namespace

FileListTile::FileListTile(const FileEntry& entry, bool selected, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("tile"));
    setProperty("selected", selected);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(16);
    row->addWidget(new GlyphLabel(fileEntryGlyph(entry), 24));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(elidedLabel(entry.name));
    if (!entry.isDirectory) {
        auto* size = elidedLabel(formatFileSize(entry.size));
        size->setObjectName(QStringLiteral("muted"));
        texts->addWidget(size);
    }
    row->addLayout(texts, 1);
    if (selected) row->addWidget(new GlyphLabel(QStringLiteral("✔"), palette().color(QPalette::Highlight), 20));
}

void FileListTile::mouseReleaseEvent(QMouseEvent* event) {
    if (!rect().contains(event->position().toPoint())) return;
    if (event->button() == Qt::LeftButton) Q_EMIT tapped();
    if (event->button() == Qt::RightButton) Q_EMIT longPressed();
}

TransferProgressRow::TransferProgressRow(const TransferInfo& transfer, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(8);
    auto* icon = new GlyphLabel(transferStatusGlyph(transfer), statusColor(transfer.status, palette()), 16);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->addWidget(elidedLabel(transfer.fileName));
    row->addLayout(column, 1);
    if (transfer.status != TransferStatus::InProgress) {
        auto* status = elidedLabel(transferStatusText(transfer));
        status->setObjectName(QStringLiteral("transferStatus"));
        status->setProperty("tone", statusTone(transfer.status));
        column->addWidget(status);
        return;
    }
    auto* bar = new QProgressBar;
    bar->setObjectName(QStringLiteral("transferProgress"));
    bar->setTextVisible(false);
    bar->setRange(0, 1000);
    bar->setValue(static_cast<int>(transfer.progress * 1000));
    column->addWidget(bar);
    QString figures = transferPercentText(transfer.progress);
    if (transfer.bytesPerSecond > 0) figures += u'\n' + formatTransferSpeed(transfer.bytesPerSecond);
    auto* percent = new QLabel(figures);
    percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(percent);
    auto* cancel = new IconButton(QStringLiteral("✕"), QStringLiteral("Cancel"));
    connect(cancel, &QToolButton::clicked, this, &TransferProgressRow::cancelRequested);
    row->addWidget(cancel);
}

}  // namespace lumaris::app
