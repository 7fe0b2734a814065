#pragma once

#include "ui/widgets/dialogs.hpp"

namespace lumaris::app {

// "Open Source Licenses": the list of the libraries in a scrolling column, closed by "Close".
class LicencesDialog final : public AppDialog {
public:
    explicit LicencesDialog(QWidget* parent);
};

}  // namespace lumaris::app
