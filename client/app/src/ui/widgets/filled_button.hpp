#pragma once

#include <QPushButton>

class QHBoxLayout;
class QLabel;

namespace lumaris::app {

// A filled button whose icon is a widget (an icon or a progress indicator) before its label.
class FilledButton final : public QPushButton {
public:
    explicit FilledButton(QWidget* parent = nullptr);

    // Replaces the widget before the label; the button takes it.
    void setLeading(QWidget* leading);
    void setLabel(const QString& label);
    QString label() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

private:
    QHBoxLayout* row_;
    QWidget* leading_ = nullptr;
    QLabel* label_;
};

}  // namespace lumaris::app
