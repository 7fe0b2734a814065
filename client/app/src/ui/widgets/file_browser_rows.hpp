#pragma once

#include <QFrame>

#include "session/file_transfer_types.hpp"

class QLabel;
class QProgressBar;

namespace lumaris::app {

class GlyphLabel;
class IconButton;

// One entry of a host directory: its icon, name, size for files, and a check while selected.
// A click opens or selects it; a press with the context button (the desktop's long press)
// selects it.
class FileListTile final : public QFrame {
    Q_OBJECT

public:
    FileListTile(const FileEntry& entry, bool selected, QWidget* parent = nullptr);

    void setSelected(bool selected);

Q_SIGNALS:
    void tapped();
    void longPressed();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    GlyphLabel* check_;
};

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
