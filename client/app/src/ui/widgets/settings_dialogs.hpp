#pragma once

#include <optional>

#include "ui/settings_controller.hpp"
#include "ui/settings_options.hpp"
#include "ui/widgets/dialogs.hpp"

class QVBoxLayout;

namespace lumaris::app {

class FilledButton;

// Picks one of `options`: a radio row each, the current one selected; choosing a row accepts.
class OptionPickerDialog final : public AppDialog {
public:
    OptionPickerDialog(const QString& title, const QString& explanation, const QList<SettingsOption>& options,
                       const QString& current, QWidget* parent);

    QString chosen() const { return chosen_; }

private:
    QString chosen_;
};

// Deleting the account: "Delete" is enabled only while the field holds the account's e-mail
// address (trimmed, any letter case).
class DeleteAccountDialog final : public AppDialog {
public:
    DeleteAccountDialog(const QString& email, QWidget* parent);

private:
    FilledButton* delete_;
};

// What hosting stands on here (the X display, the sound server, the home folder), each with what
// is used or why it is missing; "Checking..." until the first check answers.
class HostPermissionsDialog final : public AppDialog {
    Q_OBJECT

public:
    explicit HostPermissionsDialog(QWidget* parent);

    void showFacilities(const std::optional<HostFacilities>& facilities);

Q_SIGNALS:
    void refreshRequested();

private:
    QVBoxLayout* rows_;
};

}  // namespace lumaris::app
