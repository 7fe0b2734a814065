/*
 * Asks for a remote path and closes as accepted only when the entry passes the path check; the
 * button and the Return key share one submit step.
 */
#include "ui/widgets/remote_path_dialog.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "ui/file_browser_rules.hpp"
#include "ui/widgets/filled_button.hpp"

namespace lumaris::app {

RemotePathDialog::RemotePathDialog(const QString& initial, const QString& hint, QWidget* parent)
    : AppDialog(QStringLiteral("Go to remote path"), parent), field_(new QLineEdit(initial)), error_(new QLabel) {
    const QString label = QStringLiteral("Remote path");
    field_->setPlaceholderText(hint);
    field_->setAccessibleName(label);
    error_->setObjectName(QStringLiteral("errorText"));
    error_->setWordWrap(true);
    error_->hide();
    content()->addWidget(new QLabel(label));
    content()->addWidget(field_);
    content()->addWidget(error_);
    addTextAction(QStringLiteral("Cancel"), Rejected);
    connect(addFilledAction(QStringLiteral("Go")), &QPushButton::clicked, this, &RemotePathDialog::submit);
    connect(field_, &QLineEdit::returnPressed, this, &RemotePathDialog::submit);
    field_->setFocus();
}

// Trimmed here so that the check in submit and the caller see the same text: " /home/user " gives
// "/home/user".
QString RemotePathDialog::path() const {
    return field_->text().trimmed();
}

// A failed check leaves the entered text in place for correction. The error stays visible until
// the dialog closes, since a valid path closes it at once.
void RemotePathDialog::submit() {
    if (!isValidRemoteFileBrowserPath(path())) {
        error_->setText(QStringLiteral("Enter an absolute remote path such as C:\\ProgramData or /home/user"));
        error_->show();
        return;
    }
    accept();
}

}  // namespace lumaris::app
