#pragma once

#include <QList>
#include <QScrollArea>

#include "session/file_transfer_types.hpp"

class QVBoxLayout;

namespace lumaris::app {

class TransferProgressRow;

// The transfers of a session, one row each in the order they began. It is as tall as its rows up
// to the height it is allowed, and scrolls past that with the newest row in sight, unless the user
// scrolled away from it; so however many transfers a session runs, the page around it keeps its
// size.
class TransferPanel final : public QScrollArea {
    Q_OBJECT

public:
    explicit TransferPanel(QWidget* parent = nullptr);

    void showTransfers(const QList<TransferInfo>& transfers);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void cancelRequested(const QString& transferId);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QVBoxLayout* rows_;
    QList<TransferProgressRow*> shown_;
    bool followsNewest_ = true;
};

}  // namespace lumaris::app
