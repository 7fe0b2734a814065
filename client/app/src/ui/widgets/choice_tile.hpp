#pragma once

#include <QFrame>

class QLabel;

namespace lumaris::app {

// A rounded tile that offers one choice: a name and an optional line below it. Selected tiles are
// tinted blue, current ones green (the theme draws both); a disabled tile is faded and inert.
class ChoiceTile final : public QFrame {
    Q_OBJECT

public:
    ChoiceTile(const QString& name, const QString& detail = {}, QWidget* parent = nullptr);

    QString name() const;
    void setSelected(bool selected);
    void setCurrent(bool current);
    // Filled with the selection colour rather than tinted.
    void setFilledWhenSelected(bool filled);
    void setAvailable(bool available);

Q_SIGNALS:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void restyle();

    QLabel* name_;
};

}  // namespace lumaris::app
