#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

namespace lumaris::app {

// Whether a widget can be seen on the desktop, and when its window becomes the active one. It is
// shown while it is visible (its window not hidden, the widget itself not covered) and its window
// is not minimised. Lives on the UI thread, as a child of the widget it watches.
class WindowPresence final : public QObject {
    Q_OBJECT

public:
    explicit WindowPresence(QWidget& widget);

Q_SIGNALS:
    void shownChanged(bool shown);
    void activated();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchWindow();
    // Qt changes visibility and window state around the events that announce them: read both once
    // the event has been delivered.
    void updateSoon();
    void update();

    QWidget& widget_;
    QPointer<QWidget> window_;
    bool shown_ = false;
    bool updatePending_ = false;
};

}  // namespace lumaris::app
