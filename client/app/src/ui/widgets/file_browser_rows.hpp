#pragma once

#include <QWidget>

#include "session/file_transfer_types.hpp"

class QLabel;
class QProgressBar;

namespace lumaris::app {

class GlyphLabel;
class IconButton;

// One transfer: status icon, file name and either its progress with a cancel button or its
// status text. It follows its transfer in place, changing only what changed.
class TransferProgressRow final : public QWidget {
    Q_OBJECT

public:
    explicit TransferProgressRow(const TransferInfo& transfer, QWidget* parent = nullptr);

    const QString& transferId() const { return shown_.id; }
    void setTransfer(const TransferInfo& transfer);

Q_SIGNALS:
    void cancelRequested();

private:
    void showStatus();
    void showFigures();

    GlyphLabel* icon_;
    QLabel* name_;
    QLabel* status_;
    QProgressBar* bar_;
    QLabel* figures_;
    IconButton* cancel_;
    TransferInfo shown_;
};

}  // namespace lumaris::app
