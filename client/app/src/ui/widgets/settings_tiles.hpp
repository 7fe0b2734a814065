#pragma once

#include <QFrame>

class QCheckBox;
class QHBoxLayout;
class QLabel;

namespace lumaris::app {

// A settings row: optional leading icon, title and subtitle, and a trailing widget; with a tap
// action it shows a chevron (unless it has its own trailing widget) and emits `clicked`.
class SettingsTile : public QFrame {
    Q_OBJECT

public:
    SettingsTile(const QString& title, const QString& subtitle, bool tappable, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle);
    void setLeading(QWidget* leading);
    // Replaces the trailing widget; the tile takes it.
    void setTrailing(QWidget* trailing);
    void setTitleRole(const QString& role);

Q_SIGNALS:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QHBoxLayout* row_;
    QLabel* title_;
    QLabel* subtitle_;
    QWidget* leading_ = nullptr;
    QWidget* trailing_ = nullptr;
    const bool tappable_;
};

// A settings row with a switch.
class SwitchTile final : public SettingsTile {
    Q_OBJECT

public:
    SwitchTile(const QString& title, QWidget* parent = nullptr);

    void setValue(bool on, const QString& subtitle);

Q_SIGNALS:
    void toggled(bool on);

private:
    QCheckBox* switch_;
};

// A section's bold heading in the primary colour.
QLabel* settingsHeading(const QString& text);

}  // namespace lumaris::app
