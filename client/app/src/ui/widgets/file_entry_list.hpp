#pragma once

#include <QListView>
#include <QPersistentModelIndex>

namespace lumaris::app {

// The entries of a host directory as one list that draws only the rows in sight, from a
// `FileEntryModel`: per row the entry's icon, its name, the size of a file and a check while it
// is selected. A click on a row opens or selects its entry; a press with the context button (the
// desktop's long press) selects it.
class FileEntryList final : public QListView {
    Q_OBJECT

public:
    explicit FileEntryList(QWidget* parent = nullptr);

Q_SIGNALS:
    void tapped(int row);
    void longPressed(int row);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QPersistentModelIndex pressed_;
};

}  // namespace lumaris::app
