#pragma once

#include <QWidget>

#include "ui/host_screen_controller.hpp"

class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace lumaris::app {

class StatusBadge;

// The page at "/host": the host's status, the connection code another device enters, the viewer
// connected through the host service, the capture service's viewers with a way to kick each, and
// "Stop Host". It shows what its controller asks of it.
class HostScreen final : public QWidget {
    Q_OBJECT

public:
    explicit HostScreen(QWidget* parent = nullptr);

    void showState(const HostScreenState& state);

Q_SIGNALS:
    void firstShown();
    void backRequested();
    void disconnectViewerRequested();
    void kickRequested(const QString& viewerId);
    void stopRequested();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildCodeSection();
    QWidget* buildViewerCard();
    QWidget* buildViewerList();
    void showViewers(const QList<ViewerInfo>& viewers);

    bool shownOnce_ = false;
    QString code_;
    StatusBadge* badge_ = nullptr;
    QLabel* status_ = nullptr;
    QWidget* codeSection_ = nullptr;
    QFrame* codeBox_ = nullptr;
    QLabel* codeText_ = nullptr;
    QPushButton* stop_ = nullptr;
    QWidget* viewerCard_ = nullptr;
    QLabel* viewerName_ = nullptr;
    QWidget* viewerSection_ = nullptr;
    QScrollArea* viewerScroll_ = nullptr;
    QVBoxLayout* viewerRows_ = nullptr;
    QList<ViewerInfo> viewers_;
};

}  // namespace lumaris::app
