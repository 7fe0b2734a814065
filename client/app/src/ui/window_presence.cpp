/*
 * Filters the events of a widget and of its top-level window, and turns them into signals. Events
 * that may change what is seen queue one update(), which compares the new state with the last and
 * reports only a difference.
 */
#include "ui/window_presence.hpp"

#include <QEvent>
#include <QWidget>

namespace lumaris::app {

WindowPresence::WindowPresence(QWidget& widget) : QObject(&widget), widget_(widget) {
    widget_.installEventFilter(this);
    watchWindow();
    // Read directly and without a signal: later signals tell changes from this state.
    shown_ = widget_.isVisible() && !widget_.window()->isMinimized();
}

void WindowPresence::watchWindow() {
    QWidget* window = widget_.window();
    if (window == window_) return;
    // The widget's own filter must stay, even if it was its own window until now.
    if (window_ != nullptr && window_ != &widget_) window_->removeEventFilter(this);
    window_ = window;
    if (window != &widget_) window->installEventFilter(this);
}

bool WindowPresence::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::ParentChange:
        case QEvent::Show:
            // The widget may have reached another window by way of an ancestor that changed parents.
            if (watched == &widget_) watchWindow();
            updateSoon();
            break;
        case QEvent::Hide:
        case QEvent::WindowStateChange:
            updateSoon();
            break;
        case QEvent::WindowActivate:
            if (watched == window_) Q_EMIT activated();
            break;
        default:
            break;
    }
    return false;
}

void WindowPresence::updateSoon() {
    // A burst of events shares one queued update().
    if (updatePending_) return;
    updatePending_ = true;
    QMetaObject::invokeMethod(this, &WindowPresence::update, Qt::QueuedConnection);
}

void WindowPresence::update() {
    updatePending_ = false;
    const bool shown = widget_.isVisible() && !widget_.window()->isMinimized();
    if (shown == shown_) return;
    shown_ = shown;
    Q_EMIT shownChanged(shown_);
}

}  // namespace lumaris::app
