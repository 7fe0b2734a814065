#pragma once

#include <QFrame>
#include <QPointer>
#include <QTimer>

#include <chrono>

namespace lumaris::app {

// A short notice along the bottom of a screen. At most one per screen: showing one hides the one
// before. It closes itself after its duration.
class SnackBar final : public QFrame {
    Q_OBJECT

public:
    // A plain notice.
    static SnackBar* showNotice(QWidget& screen, const QString& message, std::chrono::milliseconds duration);
    // A notice on orange, for an outcome that only partly held.
    static SnackBar* showWarning(QWidget& screen, const QString& message, std::chrono::milliseconds duration);
    // An error on red with an error icon, for 5 s even while its action is shown; the action "복사"
    // or a click on the message copies the message and says so in a plain notice.
    static SnackBar* showError(QWidget& screen, const QString& message);

    // Notices on the screen that holds `widget` appear above it, so that they never cover it.
    static void keepClear(QWidget& widget);

    // The screen's current notice, if any.
    static SnackBar* current(const QWidget& screen);
    QString message() const { return message_; }
    bool isError() const { return error_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    enum class Kind { Notice, Warning, Error };

    SnackBar(QWidget& screen, const QString& message, Kind kind, std::chrono::milliseconds duration);

    void place();
    void copyMessage();

    QPointer<QWidget> screen_;
    const QString message_;
    const bool error_;
    QTimer close_;
};

}  // namespace lumaris::app
