#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;

namespace lumaris::app {

class IconButton;

// A screen's top bar: an optional way back on the left, actions on the right, and the title
// centred on the bar between them.
class AppBar final : public QWidget {
public:
    explicit AppBar(const QString& title, QWidget* parent = nullptr);

    // The back button ("Back", also Escape); the caller connects it.
    IconButton* addBackButton();
    // Adds `action` at the right end; the bar takes it.
    void addAction(QWidget* action);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeTitle();

    QHBoxLayout* leading_;
    QHBoxLayout* trailing_;
    QLabel* title_;
};

}  // namespace lumaris::app
