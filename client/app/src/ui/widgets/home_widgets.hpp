#pragma once

#include <QFrame>
#include <QLabel>

#include "ui/home_controller.hpp"

namespace lumaris::app {

// This device's PIN as one "•" per digit ("----" without one); pressing and holding shows it.
class PinDots final : public QLabel {
public:
    explicit PinDots(QWidget* parent = nullptr);

    void setPin(const QString& pin);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void showMasked(bool masked);

    QString pin_;
};

// One recent connection: its host name and access id, "Checking…", "Online" or "Offline", dimmed
// unless online, and "Remove". A click connects.
class RecentConnectionRow final : public QFrame {
    Q_OBJECT

public:
    explicit RecentConnectionRow(const HomeRecent& recent, QWidget* parent = nullptr);

Q_SIGNALS:
    void connectRequested();
    void removeRequested();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// A card with a title and a line that acts as one button.
class ClickableCard final : public QFrame {
    Q_OBJECT

public:
    ClickableCard(const QString& title, const QString& line, QWidget* parent = nullptr);

Q_SIGNALS:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace lumaris::app
