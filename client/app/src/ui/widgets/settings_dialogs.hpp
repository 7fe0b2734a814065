#pragma once

#include <QMap>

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

// The permissions host mode needs on macOS, each with its state and the way to grant it. The
// requests made while it is open are remembered: a second one opens the settings instead.
class HostPermissionsDialog final : public AppDialog {
    Q_OBJECT

public:
    explicit HostPermissionsDialog(QWidget* parent);

    void showPermissions(std::optional<bool> screenRecording, std::optional<bool> accessibility);

Q_SIGNALS:
    void refreshRequested();
    void accessRequested(lumaris::app::HostPermission permission);
    void settingsRequested(const QString& pane);

private:
    void rebuild();
    void request(HostPermission permission);

    QVBoxLayout* rows_;
    std::optional<bool> screenRecording_;
    std::optional<bool> accessibility_;
    QMap<HostPermission, bool> requested_;
};

}  // namespace lumaris::app
