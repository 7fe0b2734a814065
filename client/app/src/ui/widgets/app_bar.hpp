#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;

namespace lumaris::app {

class IconButton;

// A screen's top bar: an optional way back on the left, the centred title, actions on the right.
class AppBar final : public QWidget {
public:
    explicit AppBar(const QString& title, QWidget* parent = nullptr);

    // The back button ("Back"); the caller connects it.
    IconButton* addBackButton();
    // Adds `action` at the right end; the bar takes it.
    void addAction(QWidget* action);

private:
    void balanceSides();

    QWidget* left_;
    QWidget* right_;
    QHBoxLayout* leading_;
    QHBoxLayout* trailing_;
    QLabel* title_;
};

}  // namespace lumaris::app
