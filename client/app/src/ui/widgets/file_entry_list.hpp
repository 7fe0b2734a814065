#pragma once

#include <QColor>
#include <QListView>
#include <QPersistentModelIndex>

namespace lumaris::app {

// The entries of a host directory as one list that draws only the rows in sight, from a
// `FileEntryModel`: per row the entry's icon, its name, the size of a file and a check while it
// is selected. A click on a row opens or selects its entry; a press with the context button (the
// desktop's long press) selects it. The keys move a focus over the rows, and Enter or Space does
// on the focused row what a click does. Folders' icons take the palette's highlight colour, files'
// icons and sizes the theme's secondary text colour.
class FileEntryList final : public QListView {
    Q_OBJECT
    // Set by the theme's style sheet, which would otherwise give self-painted secondary texts only
    // a faded copy of the text colour.
    Q_PROPERTY(QColor secondaryTextColor READ secondaryTextColor WRITE setSecondaryTextColor)

public:
    explicit FileEntryList(QWidget* parent = nullptr);

    QColor secondaryTextColor() const;
    void setSecondaryTextColor(const QColor& color);

    // The height of every row.
    int rowHeight() const;
    // Whether the row with the focus shows it: once the keys are in use, not after a click.
    bool showsFocus() const { return showsFocus_; }

Q_SIGNALS:
    void tapped(int row);
    void longPressed(int row);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    void setShowsFocus(bool shows);

    QPersistentModelIndex pressed_;
    bool showsFocus_ = false;
    QColor secondaryTextColor_;
};

}  // namespace lumaris::app
