#pragma once

#include <QFrame>

#include "session/file_transfer_types.hpp"

namespace lumaris::app {

// One entry of a host directory: its icon, name, size for files, and a check while selected.
// A click opens or selects it; a press with the context button (the desktop's long press)
// selects it.
class FileListTile final : public QFrame {
    Q_OBJECT

public:
    FileListTile(const FileEntry& entry, bool selected, QWidget* parent = nullptr);

Q_SIGNALS:
    void tapped();
    void longPressed();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// One transfer: status icon, file name and either its progress with a cancel button or its
// status text.
class TransferProgressRow final : public QWidget {
    Q_OBJECT

public:
    explicit TransferProgressRow(const TransferInfo& transfer, QWidget* parent = nullptr);

Q_SIGNALS:
    void cancelRequested();
};

}  // namespace lumaris::app
