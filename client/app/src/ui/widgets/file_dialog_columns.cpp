#include "ui/widgets/file_dialog_columns.hpp"

#include <QFileDialog>
#include <QHeaderView>
#include <QTreeView>

namespace lumaris::app {

namespace {

// Room for the places beside the details and for a long name next to the details' columns.
constexpr QSize kLeastSize(860, 520);

}  // namespace

void fitFileDialogColumns(QFileDialog& dialog) {
    dialog.resize(dialog.size().expandedTo(kLeastSize));
    auto* details = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (details == nullptr) return;
    QHeaderView* header = details->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < header->count(); ++column)
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
}

}  // namespace lumaris::app
