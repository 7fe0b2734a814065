#pragma once

class QFileDialog;

namespace lumaris::app {

// Gives the detail view of Qt's own file dialog columns as wide as what they show (the theme's
// larger font made the dialog's fixed widths cut sizes, types and dates short), the name what is
// left, and the dialog room for both beside the places.
void fitFileDialogColumns(QFileDialog& dialog);

}  // namespace lumaris::app
