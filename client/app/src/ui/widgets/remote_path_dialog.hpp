#pragma once

#include "ui/widgets/dialogs.hpp"

class QLabel;
class QLineEdit;

namespace lumaris::app {

// "Go to remote path": one field, "Cancel" and "Go". Going with a path that is not absolute
// keeps the dialog open with the reason under the field.
class RemotePathDialog final : public AppDialog {
public:
    RemotePathDialog(const QString& initial, const QString& hint, QWidget* parent);

    // The trimmed path, once accepted.
    QString path() const;

private:
    void submit();

    QLineEdit* field_;
    QLabel* error_;
};

}  // namespace lumaris::app
