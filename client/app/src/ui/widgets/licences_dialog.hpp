#pragma once

#include "ui/widgets/dialogs.hpp"

namespace lumaris::app {

// One library that the program and its native library ship with.
struct OpenSourceLibrary {
    QString name;
    QString use;
    QString licence;
};

// The libraries that the program and its native library link, with what each does here and its
// licence.
const QList<OpenSourceLibrary>& openSourceLibraries();

// "Open Source Licenses": the list of the libraries in a scrolling column, closed by "Close".
class LicencesDialog final : public AppDialog {
public:
    explicit LicencesDialog(QWidget* parent);
};

}  // namespace lumaris::app
