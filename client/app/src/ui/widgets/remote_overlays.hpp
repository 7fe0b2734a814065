#pragma once

#include <QFrame>
#include <QPointF>
#include <QToolButton>

#include <optional>

#include "ui/remote_screen_rules.hpp"

class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace lumaris::app {

// The full-page veil over the video while the session is not connected: a progress indicator or
// an icon, the status text, and for an error the button that copies its message. The whole veil
// is the retry target when the session's reconnect budget ran out.
class RemoteConnectionOverlay final : public QFrame {
    Q_OBJECT

public:
    explicit RemoteConnectionOverlay(QWidget* parent = nullptr);

    void show(const RemoteOverlayModel& model);

Q_SIGNALS:
    void retryRequested();
    void messageCopied();

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QVBoxLayout* column_;
    QWidget* icon_ = nullptr;
    QLabel* text_;
    QAbstractButton* copy_;
    std::optional<RemoteOverlayModel> model_;
};

// The orange notice at the top while the host grants no input; pointer events pass through it.
class RemoteViewOnlyBanner final : public QFrame {
public:
    explicit RemoteViewOnlyBanner(QWidget* parent = nullptr);
    void setText(const QString& text);
    // Placed 72 pixels from the top, 16 from the sides, at most 720 wide.
    void place(QSize page);

private:
    QLabel* text_;
};

// The blue veil while files are dragged over the page.
class RemoteDropVeil final : public QFrame {
public:
    explicit RemoteDropVeil(QWidget* parent = nullptr);
};

// The box over a dark veil while a dropped file uploads.
class RemoteUploadBox final : public QFrame {
public:
    explicit RemoteUploadBox(QWidget* parent = nullptr);
    void show(const QString& fileName, double progress, double bytesPerSecond);

private:
    QLabel* name_;
    QProgressBar* bar_;
    QLabel* line_;
};

// The small button that slides the toolbar in and out; dragging it moves it.
class RemoteToolbarToggle final : public QToolButton {
    Q_OBJECT

public:
    static constexpr int kExtent = 38;

    explicit RemoteToolbarToggle(QWidget* parent = nullptr);
    void setToolbarShown(bool shown);

Q_SIGNALS:
    void dragStarted();
    void dragged(QPointF delta);
    void tapped();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::optional<QPointF> pressedAt_;
    bool dragging_ = false;
};

}  // namespace lumaris::app
