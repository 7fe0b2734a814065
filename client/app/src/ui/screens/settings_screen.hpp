#pragma once

#include <QPointer>
#include <QWidget>

#include "ui/settings_controller.hpp"

namespace lumaris::app {

class HostPermissionsDialog;
class SettingsTile;
class SwitchTile;

// The page at "/settings": the account with sign-out and deletion, always-on hosting and the
// host permissions, the streaming preferences, and the installed version with the download page
// and the licences. It shows what its controller asks of it.
class SettingsScreen final : public QWidget, public SettingsPrompts {
    Q_OBJECT

public:
    explicit SettingsScreen(QWidget* parent = nullptr);

    void showState(const SettingsScreenState& state);

    QCoro::Task<bool> confirmSignOut() override;
    QCoro::Task<bool> confirmDeleteAccount(QString email) override;
    void showError(const QString& message) override;

Q_SIGNALS:
    void backRequested();
    void alwaysOnChanged(bool enabled);
    void clipboardSyncChanged(bool enabled);
    void keepScreenAwakeChanged(bool enabled);
    void connectionModeChosen(const QString& mode);
    void codecChosen(const QString& codec);
    void signOutRequested();
    void deleteAccountRequested();
    void hostFacilitiesRefreshRequested();
    void downloadUpdateRequested();

private:
    QCoro::Task<> pickConnectionMode();
    QCoro::Task<> pickCodec();
    QCoro::Task<> showPermissionsDialog();
    void showAccount(const SettingsScreenState& state);

    SettingsScreenState state_;
    SettingsTile* account_;
    SettingsTile* deleteAccount_;
    SwitchTile* alwaysOn_;
    SettingsTile* permissions_;
    SwitchTile* clipboard_;
    SwitchTile* keepAwake_;
    SettingsTile* connectionMode_;
    SettingsTile* codec_;
    SettingsTile* version_;
    QPointer<HostPermissionsDialog> permissionsDialog_;
};

}  // namespace lumaris::app
